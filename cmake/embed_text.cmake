# Turns a text file into a C++ source defining include_program_text.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include \"handoff/handoff.h\"\n"
  "const char include_program_text[] = {${bytes}0x00};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
