# Expands "@include name" lines.  The program text named by the first
# operand is copied to standard output with every directive replaced by
# the expanded text of the file it names; names without a "/" are looked
# for in the search directories.  Each file is expanded at most once.
# wendle runs a BEGIN rule of its own first, which gives the search
# directories and which of their entries are directories (add_subdirs).
# "-" and "/dev/stdin" name the standard input.  Messages call the first
# operand's file top_name when that is set (wendle sets it to "command
# line"), else by its own name.
#
# Problems are reported on /dev/stderr and the run goes on, so that one
# run reports every name that cannot be found; it then ends with status 3,
# which no engine gives for its own errors, so the caller knows that the
# reasons have been given.  A first operand that cannot be read ends it
# with status 2 and no message.
#
# When ENVIRON["WENDLE_LINE_MAP"] names a file, a record is written there
# at every start of a run of copied lines: "OUT<tab>LINE<tab>FILE", the
# output line the run starts at, the line of FILE it starts with, and FILE
# as found ("command line" for the program text; see map_name).  Runs
# never span a directive, whose line is not copied.  Records are written
# only at directives and at the end of each file, so the copy loop does no
# more work per line.
#
# Plain POSIX AWK only, so that every engine runs it unchanged and gives
# the same result: no gensub, no engine-specific variables, and directive
# lines are split by hand because default field splitting differs between
# engines (some treat a carriage return as a blank).

# Resolves a directive's name to the name the file is read by, or "".
# The search never opens an entry that wendle listed as a directory.
function pathto(file,    i, t, k, junk, got) {
	if (file == "-" || file == "/dev/stdin")
		return "-"
	# Opened as it stands, and only once: it may be a pipe.
	if (index(file, "/")) {
		note_opened(file)
		return file
	}
	if (file == "" || file == "." || file == "..")
		return ""
	for (i = 1; i <= ndirs; i++) {
		t = pathlist[i] "/" file
		# Known names need no look; the top-level file is known readable
		# and must not lose a line to the probe.
		k = file_key(t)
		if ((k in processed) || k == top_key)
			return t
		if ((dirkey[i], file) in subdirs)
			continue
		if (dirkey[i] in unlisted)
			note_opened(t)
		# An empty file can be opened and is found; it holds no line.
		got = (getline junk < t)
		if (got >= 0) {
			close(t)
			return t
		}
	}
	return ""
}

# Called by wendle's BEGIN rule: names (each between slashes, as no name
# can hold one) are directories in the search directory at place i.
function add_subdirs(i, names,    n, j, parts) {
	n = split(names, parts, "[/]")
	for (j = 2; j < n; j++)
		subdirs[i, parts[j]] = 1
}

# Notes a name about to be opened that may be a directory: reading one ends
# some engines' run, passes for an empty file or for a missing one in
# others, so wendle looks at the noted names once the run is over.
function note_opened(name) {
	if (opened_list == "")
		return
	print name >> opened_list
	fflush(opened_list)
}

# The name a file is known by: two spellings that differ only in "./"
# segments and repeated slashes are one file.  Links and ".." are left
# alone; telling those apart would need the file system.
function file_key(name,    key) {
	key = name
	if (!index(key, "//") && !index(key, "./"))
		return key
	gsub(/\/\/+/, "/", key)
	while (gsub(/\/\.\//, "/", key))
		;
	while (sub(/^\.\//, "", key))
		;
	return key
}

# A file's name as a map record holds it: a backslash and a newline are
# written "\\" and "\n", so that every record is one line.
function map_name(name,    out, i, c) {
	if (!index(name, "\\") && !index(name, "\n"))
		return name
	out = ""
	for (i = 1; i <= length(name); i++) {
		c = substr(name, i, 1)
		if (c == "\\")
			c = "\\\\"
		else if (c == "\n")
			c = "\\n"
		out = out c
	}
	return out
}

# The name messages give a file by.
function shown(file) {
	if (file == input[0])
		return top_name
	return (file == "-") ? "standard input" : file
}

# Reports a directive whose file cannot be found.  Without search
# directories a name without "/" can never be found, which newcomers
# rarely expect, so the first such name gets a hint at the end.
function not_found(where, line_number, name) {
	printf("wendle:%s:%d: cannot find %s\n", where, line_number, name) > "/dev/stderr"
	missing++
	if (hint == "" && ndirs == 0 && name != "" && !index(name, "/"))
		hint = name
}

BEGIN {
	# The directories as wendle gives them, joined by ";".  The separator is
	# written as a regular expression: split by a single character, one
	# engine also splits at every newline.
	ndirs = split(search_path, pathlist, "[;]")
	for (i = 1; i <= ndirs; i++) {
		if (!(pathlist[i] in dir_place))
			dir_place[pathlist[i]] = i
		dirkey[i] = dir_place[pathlist[i]]
	}

	if (top_name == "")
		top_name = ARGV[1]
	# The standard input is read as "-", where reading "/dev/stdin" in a
	# loop can crash an engine; an engine for which "-" is only a file name
	# fails to open it and is asked for "/dev/stdin" instead.
	stdin_name = "-"
	missing = 0
	hint = ""
	map = ("WENDLE_LINE_MAP" in ENVIRON) ? ENVIRON["WENDLE_LINE_MAP"] : ""
	out = 0

	stackptr = 0
	input[0] = ARGV[1]
	top_key = file_key(input[0])
	lineno[0] = 0
	while (stackptr >= 0) {
		# The file on top is read with plain variables; its place is kept
		# in the arrays only when a directive opens another file.
		file = input[stackptr]
		if (file == "-")
			file = stdin_name
		n = lineno[stackptr]
		opened = 0
		from = n + 1
		if (map != "")
			printf("%d\t%d\t%s\n", out + 1, from, map_name(shown(input[stackptr]))) > map
		while ((got = (getline line < file)) > 0) {
			n++
			# Most lines cannot be directives; copy them without more work.
			if (line !~ /^[ \t]*@/) {
				print line
				continue
			}

			# A carriage return ending the line (a file saved with CRLF
			# line ends) is no part of the directive.
			rest = line
			sub(/\r$/, "", rest)
			sub(/^[ \t]+/, "", rest)
			if (match(rest, /[ \t]+/)) {
				first = substr(rest, 1, RSTART - 1)
				rest = substr(rest, RSTART + RLENGTH)
			} else {
				first = rest
				rest = ""
			}
			# Spelled out rather than tolower(), which some locales bend.
			if (first !~ /^@[Ii][Nn][Cc][Ll][Uu][Dd][Ee]$/) {
				print line
				continue
			}

			# The run of copied lines ends before the directive.
			out += n - from

			# A quoted name runs to the next quote and may hold blanks.
			if (substr(rest, 1, 1) == "\"" && (q = index(substr(rest, 2), "\"")) > 0)
				name = substr(rest, 2, q - 1)
			else if (match(rest, /[ \t]/))
				name = substr(rest, 1, RSTART - 1)
			else
				name = rest

			resolved = pathto(name)
			if (resolved != "")
				key = file_key(resolved)
			if (resolved == "") {
				not_found(shown(input[stackptr]), n, name)
			} else if (key in processed) {
				print name " included in " shown(input[stackptr]) \
				    " already included in " processed[key] > "/dev/stderr"
			} else {
				processed[key] = shown(input[stackptr])
				# The top-level file is being written already.
				if (key != top_key) {
					lineno[stackptr] = n
					stackptr++
					input[stackptr] = resolved
					named[stackptr] = name
					lineno[stackptr] = 0
					opened = 1
					break
				}
			}
			from = n + 1
			if (map != "")
				printf("%d\t%d\t%s\n", out + 1, from, map_name(shown(input[stackptr]))) > map
		}
		if (opened)
			continue
		out += n - from + 1
		# Read nothing, not even an end: the file cannot be opened.
		if (got < 0 && n == 0) {
			if (file == "-") {
				close(file)
				stdin_name = "/dev/stdin"
				continue
			}
			if (stackptr == 0)
				exit 2
			# The directive is reported as if the search had not found it,
			# and a later one naming the file is reported the same way.
			delete processed[file_key(input[stackptr])]
			not_found(shown(input[stackptr - 1]), lineno[stackptr - 1], named[stackptr])
		}
		close(file)
		stackptr--
	}
	if (hint != "")
		printf("wendle: with AWKPATH unset or empty, only names holding a \"/\" are found;" \
		    " write ./%s for a file in the current directory\n", hint) > "/dev/stderr"
	if (missing)
		exit 3
}
