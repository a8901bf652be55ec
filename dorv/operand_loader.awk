# Runs before the user's program when its operands did not fit on the
# engine's command line: reads them from the list dorv.exe made and
# stores them in ARGV and ARGC before any of the user's actions run. RS, NR
# and FNR are put back, so the user's program starts with the state the
# command line would have given it.
#
# It defines no function and uses no variable: any name of its own could be
# one the user's program defines as well. Its working values live in
# ENVIRON, under names that begin with "=", which no environment variable's
# name can hold, and are deleted before the user's program starts. (Kept in
# ARGV, beside the operands' numbers, they cost mawk three times as much.)
#
# The list: a line with the number of operands, a line with the number of
# operands that hold newlines, for each of those a line "index newlines" in
# order of index, then every operand on its own line (or lines), and a last
# line "end". Lines are joined back by count, so no byte of an operand
# needs escaping; the last line shows that the list came whole, to the end
# of its last operand.
#
# A list that cannot be read ends the engine with a fatal error: after an
# exit, the END rules of the user's program would still run. Opening a
# directory for output is an error that every engine takes as fatal; the
# engine says so in a line of its own, after the loader's.
BEGIN {
	ENVIRON["=rs"] = RS
	ENVIRON["=nr"] = NR
	ENVIRON["=fnr"] = FNR
	RS = "\n"
	ENVIRON["=count"] = ENVIRON["=joins"] = -1
	if ((getline ENVIRON["=count"] < "@LIST@") > 0 && (getline ENVIRON["=joins"] < "@LIST@") > 0) {
		ENVIRON["=count"] += 0
		ENVIRON["=joins"] += 0
		for (ENVIRON["=k"] = 1; ENVIRON["=k"] <= ENVIRON["=joins"] && (getline ENVIRON["=line"] < "@LIST@") > 0; ENVIRON["=k"]++) {
			# "index newlines": a number reads up to the blank.
			ENVIRON["=index " ENVIRON["=k"]] = ENVIRON["=line"] + 0
			ENVIRON["=newlines " ENVIRON["=k"]] = substr(ENVIRON["=line"], index(ENVIRON["=line"], " ") + 1) + 0
		}
	}
	if (ENVIRON["=count"] < 0 || ENVIRON["=joins"] < 0 || ENVIRON["=k"] <= ENVIRON["=joins"]) {
		printf "dorv: cannot read the operand list\n" > "/dev/stderr"
		printf "" > "/"
	}
	# The operands up to the next one that holds newlines are read straight
	# into ARGV; through a variable, with a test for the join at every
	# operand, mawk spent a third more on a long list.
	ENVIRON["=i"] = 1
	for (ENVIRON["=k"] = 1; ENVIRON["=k"] <= ENVIRON["=joins"] + 1; ENVIRON["=k"]++) {
		ENVIRON["=stop"] = (ENVIRON["=k"] <= ENVIRON["=joins"]) ? ENVIRON["=index " ENVIRON["=k"]] : ENVIRON["=count"] + 1
		# NR and FNR, which reading with getline from a file leaves alone,
		# hold the two numbers meanwhile: built-in variables cost no
		# lookup per operand. Both are put back below.
		NR = ENVIRON["=i"]
		FNR = ENVIRON["=stop"]
		while (NR < FNR && (getline ARGV[NR] < "@LIST@") > 0)
			NR++
		ENVIRON["=i"] = NR
		NR = ENVIRON["=nr"]
		FNR = ENVIRON["=fnr"]
		if (ENVIRON["=i"] < ENVIRON["=stop"] || ENVIRON["=k"] > ENVIRON["=joins"] || (getline ENVIRON["=line"] < "@LIST@") <= 0)
			break
		for (ENVIRON["=n"] = ENVIRON["=newlines " ENVIRON["=k"]]; ENVIRON["=n"] > 0 && (getline ENVIRON["=more"] < "@LIST@") > 0; ENVIRON["=n"]--)
			ENVIRON["=line"] = ENVIRON["=line"] "\n" ENVIRON["=more"]
		if (ENVIRON["=n"] > 0)
			break
		ARGV[ENVIRON["=i"]++] = ENVIRON["=line"]
	}
	if (ENVIRON["=i"] <= ENVIRON["=count"] || (getline ENVIRON["=line"] < "@LIST@") <= 0 || ENVIRON["=line"] != "end") {
		printf "dorv: cannot read the operand list\n" > "/dev/stderr"
		printf "" > "/"
	}
	close("@LIST@")
	RS = ENVIRON["=rs"]
	ARGC = ENVIRON["=count"] + 1
	for (ENVIRON["=k"] = 1; ENVIRON["=k"] <= ENVIRON["=joins"]; ENVIRON["=k"]++) {
		delete ENVIRON["=index " ENVIRON["=k"]]
		delete ENVIRON["=newlines " ENVIRON["=k"]]
	}
	delete ENVIRON["=rs"]
	delete ENVIRON["=nr"]
	delete ENVIRON["=fnr"]
	delete ENVIRON["=count"]
	delete ENVIRON["=joins"]
	delete ENVIRON["=k"]
	delete ENVIRON["=i"]
	delete ENVIRON["=n"]
	delete ENVIRON["=stop"]
	delete ENVIRON["=line"]
	delete ENVIRON["=more"]
}
