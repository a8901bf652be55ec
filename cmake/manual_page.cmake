# cmake -DINPUT=wendle.1 -DOUTPUT=file -DBINDIR=dir -P manual_page.cmake
# Writes the manual page with the string wendle-bindir, which the "#!"
# lines it shows name wendle by, set to BINDIR.
file(READ ${INPUT} page)
set(definition "\n.ds wendle-bindir ")
string(FIND "${page}" "${definition}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${INPUT} defines no string wendle-bindir")
endif()
string(LENGTH "${definition}" length)
math(EXPR value_start "${start} + ${length}")
string(SUBSTRING "${page}" ${value_start} -1 rest)
string(FIND "${rest}" "\n" value_end)
string(SUBSTRING "${rest}" ${value_end} -1 rest)
string(SUBSTRING "${page}" 0 ${value_start} head)
# A backslash would begin an escape.
string(REPLACE "\\" "\\e" value "${BINDIR}")
file(WRITE ${OUTPUT}.tmp "${head}${value}${rest}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
