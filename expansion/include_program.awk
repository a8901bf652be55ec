# Expands "@include name" lines.  The program text named by the first
# operand is copied to standard output with every directive replaced by
# the expanded text of the file it names; names without a "/" are looked
# for in the search directories.  Each file is expanded at most once.
# wendle runs a BEGIN rule of its own first, which gives the search
# directories and which of their entries are directories (add_subdirs) or
# no regular files (add_specials).  "-" and "/dev/stdin" name the standard
# input.  Messages call the first operand's file top_name when that is set
# (wendle sets it to "command line"), else by its own name.  own_output
# holds the names of the run's own standard output and error (wendle sets
# them), which no directive may include.
#
# Everything written on /dev/stderr is a record for wendle, which words
# the messages: only wendle can ask the file system why a file could not
# be read, and which step would find a name.  A record is one line: "\036",
# a letter, and its fields, each after a "\037" (see field()):
#   S text               a message line as it stands
#   N file line name n [text]
#                        the directive names a file that was not read; n
#                        files were open at the time; text, for a name not
#                        found that begins with "'", is the directive's text
#                        after its first word, which that quote may span
#   R file line name     the directive names a file that wendle refused
#   O file line name k   reading starts on the file the directive names, as
#                        found; k: u (not looked at before), s (no regular
#                        file), i (the standard input), r (any other)
#   Q name               a name of unknown kind is about to be probed
#   P                    reading ends on the file opened last
#   E lines              the expansion came to its end, having written lines
#                        lines: wendle counts them, so that output cut short
#                        (a full disk that an engine does not report) never
#                        runs
# Any other line on the error stream is the engine's own.  The run goes
# on after each problem, so that one run reports all of them; it then ends
# with status 3, which no engine gives for its own errors.  A first operand
# that cannot be read ends it with status 2 and no message.
#
# wendle may run the program again knowing more: refused[name] for a name
# it must not open ("d" for a directory), consumed[name] for one that was
# read in the run before and cannot be read again.
#
# When ENVIRON["WENDLE_LINE_MAP"] names a file, which wendle has made
# empty, a record is appended to it (reopened for appending: opening it
# with truncation costs a forced write-out on some file systems) at every
# start of a run of copied lines: "OUT<tab>LINE<tab>FILE", the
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

# Resolves a directive's name to the name the file is read by, or "", and
# sets found_kind.  The search never opens an entry that wendle listed as
# a directory, and never probes one that is no regular file: a pipe would
# lose what the probe read.
function pathto(file,    i, t, k, junk, got) {
	found_kind = "r"
	if (file == "-" || file == "/dev/stdin") {
		found_kind = "i"
		return "-"
	}
	# Opened as it stands, and only once: it may be a pipe.
	if (index(file, "/")) {
		found_kind = "u"
		return file
	}
	if (file == "." || file == "..")
		return ""
	for (i = 1; i <= ndirs; i++) {
		t = pathpre[i] file
		# Known names need no look; the top-level file is known readable
		# and must not lose a line to the probe.
		k = file_key(t)
		if ((k in processed) || k == top_key || (t in consumed))
			return t
		if ((dirkey[i], file) in subdirs)
			continue
		if ((dirkey[i], file) in specials) {
			found_kind = "s"
			return t
		}
		if (t in refused) {
			if (refused[t] == "d")
				continue
			return t
		}
		if (dirkey[i] in unlisted)
			say("Q", field(t))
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

# The same for entries that are no regular files (pipes, devices).
function add_specials(i, names,    n, j, parts) {
	n = split(names, parts, "[/]")
	for (j = 2; j < n; j++)
		specials[i, parts[j]] = 1
}

# A record's field: "\037" and the text, with "\\", newline and "\037"
# written as "\\\\", "\\n" and "\\s", so that a record stays one line.
function field(text,    out, i, c) {
	if (!index(text, "\\") && !index(text, "\n") && !index(text, "\037"))
		return "\037" text
	out = ""
	for (i = 1; i <= length(text); i++) {
		c = substr(text, i, 1)
		if (c == "\\")
			c = "\\\\"
		else if (c == "\n")
			c = "\\n"
		else if (c == "\037")
			c = "\\s"
		out = out c
	}
	return "\037" out
}

function say(type, fields) {
	print "\036" type fields > "/dev/stderr"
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

# A problem at the directive on line n of the file on top.
function problem(text) {
	say("S", field("wendle:" shown(input[stackptr]) ":" n ": " text))
	missing++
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
		# A directory given with a "/" at its end gets no second one.
		pathpre[i] = (pathlist[i] ~ /\/$/) ? pathlist[i] : pathlist[i] "/"
	}

	if (top_name == "")
		top_name = ARGV[1]
	# The standard input is read as "-", where reading "/dev/stdin" in a
	# loop can crash an engine; an engine for which "-" is only a file name
	# fails to open it and is asked for "/dev/stdin" instead.
	stdin_name = "-"
	missing = 0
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
			printf("%d\t%d\t%s\n", out + 1, from, map_name(shown(input[stackptr]))) >> map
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

			# A quoted name runs to the next quote and may hold blanks; a
			# bare one runs to a blank, a ";" at its end ending the
			# statement.  After it may come blanks, one ";" and a comment.
			if (substr(rest, 1, 1) == "\"" && (q = index(substr(rest, 2), "\"")) > 0) {
				name = substr(rest, 2, q - 1)
				after = substr(rest, q + 2)
			} else {
				if (substr(rest, 1, 1) == "#")
					name = ""
				else if (match(rest, /[ \t]/))
					name = substr(rest, 1, RSTART - 1)
				else
					name = rest
				after = substr(rest, length(name) + 1)
				if (name ~ /;$/) {
					name = substr(name, 1, length(name) - 1)
					after = ";" after
				}
			}
			sub(/^[ \t]*/, "", after)
			if (substr(after, 1, 1) == ";") {
				after = substr(after, 2)
				sub(/^[ \t]*/, "", after)
			}
			# Program text after the name would be lost: it is an error.
			if (after != "" && substr(after, 1, 1) != "#")
				problem("text after the included name: " after)

			if (name == "") {
				problem("the file name is empty")
				resolved = ""
			} else {
				resolved = pathto(name)
				# Reading its own output, the expansion would read what it
				# writes, without end.
				if (resolved != "" && (file_key(resolved) in own_output)) {
					problem("cannot include " name ": it is the expansion's own output")
					resolved = ""
				} else if (resolved == "") {
					say("N", field(shown(input[stackptr])) field(n) field(name) field(stackptr + 1) \
					    (substr(name, 1, 1) == "'" ? field(rest) : ""))
					missing++
				}
			}
			if (resolved != "")
				key = file_key(resolved)
			if (resolved == "") {
				;
			} else if (key in processed) {
				say("S", field(name " included in " shown(input[stackptr]) \
				    " already included in " processed[key]))
			} else if ((resolved in refused) && resolved != "-") {
				say("R", field(shown(input[stackptr])) field(n) field(resolved))
				missing++
			} else if (resolved in consumed) {
				processed[key] = shown(input[stackptr])
			} else {
				processed[key] = shown(input[stackptr])
				# The top-level file is being written already.
				if (key != top_key) {
					say("O", field(shown(input[stackptr])) field(n) field(resolved) field(found_kind))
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
				printf("%d\t%d\t%s\n", out + 1, from, map_name(shown(input[stackptr]))) >> map
		}
		if (opened)
			continue
		out += n - from + 1
		# Closed before the file is done with: one engine reports a failed
		# read only when the file is closed.
		close(file)
		# Read nothing, not even an end: the file cannot be opened.
		if (got < 0 && n == 0) {
			if (file == "-") {
				stdin_name = "/dev/stdin"
				continue
			}
			if (stackptr == 0)
				exit 2
			# A later directive naming the file is reported the same way.
			delete processed[file_key(input[stackptr])]
			say("P", "")
			say("N", field(shown(input[stackptr - 1])) field(lineno[stackptr - 1]) \
			    field(named[stackptr]) field(stackptr + 1))
			missing++
		} else if (stackptr > 0) {
			say("P", "")
		}
		stackptr--
	}
	say("E", field(out))
	if (missing)
		exit 3
}
