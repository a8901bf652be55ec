# Runs before the user's program when its operands did not fit on the
# engine's command line: reads them from the list dorv.exe made and
# stores them in ARGV and ARGC before any of the user's actions run. Every
# variable it uses is local and RS is put back, so the user's program
# starts with the state the command line would have given it.
#
# The list: a line with the number of operands, a line with the number of
# operands that hold newlines, for each of those a line "index newlines" in
# order of index, then every operand on its own line (or lines). Lines are
# joined back by count, so no byte of an operand needs escaping.
BEGIN { dorv_load_operands() }

function dorv_load_operands(    list, saved_rs, count, joins, index_of, newlines_of, pair, k, i, n, line, more, stop) {
	list = "@LIST@"
	saved_rs = RS
	RS = "\n"
	count = joins = -1
	if ((getline count < list) > 0 && (getline joins < list) > 0) {
		count += 0
		joins += 0
		for (k = 1; k <= joins && (getline line < list) > 0; k++) {
			split(line, pair, " ")
			index_of[k] = pair[1] + 0
			newlines_of[k] = pair[2] + 0
		}
	}
	if (count < 0 || joins < 0 || k <= joins) {
		printf "dorv: cannot read the operand list\n" > "/dev/stderr"
		exit 2
	}
	# The operands up to the next one that holds newlines are read straight
	# into ARGV; through a variable, with a test for the join at every
	# operand, mawk spent a third more on a long list.
	i = 1
	for (k = 1; k <= joins + 1; k++) {
		stop = (k <= joins) ? index_of[k] : count + 1
		while (i < stop && (getline ARGV[i] < list) > 0)
			i++
		if (i < stop || k > joins || (getline line < list) <= 0)
			break
		for (n = newlines_of[k]; n > 0 && (getline more < list) > 0; n--)
			line = line "\n" more
		if (n > 0)
			break
		ARGV[i++] = line
	}
	close(list)
	RS = saved_rs
	if (i <= count) {
		printf "dorv: cannot read the operand list\n" > "/dev/stderr"
		exit 2
	}
	ARGC = count + 1
}
