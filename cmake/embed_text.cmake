# Turns a text file into a C++ source defining one character array:
# VARIABLE (default include_program_text), declared in HEADER (default
# handoff/handoff.h).
if(NOT DEFINED VARIABLE)
  set(VARIABLE include_program_text)
endif()
if(NOT DEFINED HEADER)
  set(HEADER handoff/handoff.h)
endif()
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include \"${HEADER}\"\n"
  "const char ${VARIABLE}[] = {${bytes}0x00};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
