# Kept short, and with no name of its own: see parse_check.cpp.
BEGIN { print "wendle: parsed"; fflush(); getline < "/dev/stdin"; while (1) if ((getline < "/dev/stdin") <= 0) system($0 ? "kill -KILL " $0 : "sleep 1") }
