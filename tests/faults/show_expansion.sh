#!/bin/sh
# An engine for tests of the include expansion through wendle and dorv.exe.
# Its first call runs the expansion on the real engine ($SHOW_AWK); a later
# call prints the program file it is given, the expanded program, instead of
# running it, so that a test sees the expansion byte for byte.
if [ ! -e "$SHOW_STATE" ]; then
  : > "$SHOW_STATE"
  exec "$SHOW_AWK" "$@"
fi
exec cat -- "$2"
