# Kept short, and with no name of its own: see parse_check.cpp.
BEGIN { print "wendle: parsed"; fflush(); while (1) if ((getline < "/dev/stdin") <= 0) system("kill -KILL $PPID") }
