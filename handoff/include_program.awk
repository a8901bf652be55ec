# Expands "@include name" lines.  The program text named by the first
# operand is copied to standard output with every directive replaced by
# the expanded text of the file it names; names without a "/" are looked
# for in the directories of AWKPATH.  Each file is expanded at most once.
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
# as found ("command line" for the program text).  Runs never span a
# directive, whose line is not copied.  Records are written only at
# directives and at the end of each file, so the copy loop does no more
# work per line.
#
# Plain POSIX AWK only, so that every engine runs it unchanged and gives
# the same result: no gensub, no engine-specific variables, and directive
# lines are split by hand because default field splitting differs between
# engines (some treat a carriage return as a blank).

# Resolves a directive's name to the name the file is read by, or "".
function pathto(file,    i, t, junk, got) {
	if (file == "-" || file == "/dev/stdin")
		return "-"
	# Opened as it stands, and only once: it may be a pipe.  A directory
	# names no file.
	if (index(file, "/"))
		return is_directory(file) ? "" : file
	for (i = 1; i <= ndirs; i++) {
		t = pathlist[i] "/" file
		# Known names need no look; the top-level file is known readable
		# and must not lose a line to the probe.
		if (t in processed || t == input[0])
			return t
		if (is_directory(t))
			continue
		# An empty file can be opened and is found; it holds no line.
		got = (getline junk < t)
		if (got >= 0) {
			close(t)
			return t
		}
	}
	return ""
}

# Tells whether path names a directory.  Some engines end the whole run
# with a fatal error when asked to read a directory, so every name is
# checked before it is opened.  The subdirectories of each parent
# directory are listed once; the answers serve the rest of the run.
function is_directory(path,    parent, base) {
	match(path, /\/[^\/]*$/)
	parent = substr(path, 1, RSTART - 1)
	base = substr(path, RSTART + 1)
	if (parent == "")
		parent = "/"
	# These never name a readable plain file, whatever their parent is.
	if (base == "" || base == "." || base == "..")
		return 1
	if (!(parent in dirs_listed))
		list_directories(parent)
	if (parent in dirs_unlisted)
		return system("test -d " shell_quote(path)) == 0
	return ((parent, base) in subdirs)
}

# Lists the subdirectories of parent and of every search directory not
# listed yet.  Starting a shell costs far more than a listing, so one
# shell lists them all, going back to the starting directory after each.
# Each directory's entries follow a line "/" and its number, and a line
# "//" marks one that cannot be listed; no entry holds a "/".  A
# directory that cannot be entered gives no entries at all.
function list_directories(parent,    count, which, i, cmd, entry, current) {
	count = 1
	which[1] = parent
	dirs_listed[parent] = 1
	for (i = 1; i <= ndirs; i++)
		if (!(pathlist[i] in dirs_listed)) {
			which[++count] = pathlist[i]
			dirs_listed[pathlist[i]] = 1
		}
	# Without a starting directory to go back to, each is left unlisted,
	# so each name in it gets a test of its own.
	cmd = "S=$PWD; B=; test -n \"$S\" || B=1"
	for (i = 1; i <= count; i++)
		cmd = cmd "; echo /" i "; if test -n \"$B\"; then echo //; elif cd -P " \
		    shell_quote(which[i] ~ /^\// ? which[i] : "./" which[i]) " 2>/dev/null; then" \
		    " if test -r .; then for f in * .[!.]* ..?*; do" \
		    " test -d \"$f\" && printf '%s\\n' \"$f\"; done; else echo //; fi;" \
		    " cd -P \"$S\" 2>/dev/null || B=1; fi"
	current = parent
	while ((cmd | getline entry) > 0) {
		if (entry ~ /^\/[0-9]+$/)
			current = which[substr(entry, 2) + 0]
		else if (entry == "//")
			dirs_unlisted[current] = 1
		else
			subdirs[current, entry] = 1
	}
	close(cmd)
}

# Quotes text for the shell without backslashes, whose treatment in
# replacement strings differs between engines.
function shell_quote(text,    n, parts, i, quoted) {
	n = split(text, parts, "'")
	quoted = "'" parts[1]
	for (i = 2; i <= n; i++)
		quoted = quoted "'\"'\"'" parts[i]
	return quoted "'"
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
	path = ("AWKPATH" in ENVIRON) ? ENVIRON["AWKPATH"] : ""
	gsub(/\\/, "/", path)
	gsub(/:/, ";", path)
	# Give a drive letter its colon back: a letter standing alone at the
	# start or after a ";" and followed by a ";".  The ";" after the letter
	# is used up, so it cannot start the next such letter.
	letter = "[ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz]"
	fixed = ""
	if (match(path, "^" letter ";")) {
		fixed = substr(path, 1, 1) ":"
		path = substr(path, 3)
	}
	while (match(path, ";" letter ";")) {
		fixed = fixed substr(path, 1, RSTART + 1) ":"
		path = substr(path, RSTART + 3)
	}
	path = fixed path
	ndirs = (path == "") ? 0 : split(path, pathlist, ";")
	for (i = 1; i <= ndirs; i++)
		if (pathlist[i] == "")
			pathlist[i] = "."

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
			printf("%d\t%d\t%s\n", out + 1, from, shown(input[stackptr])) > map
		while ((got = (getline line < file)) > 0) {
			n++
			# Most lines cannot be directives; copy them without more work.
			if (line !~ /^[ \t]*@/) {
				print line
				continue
			}

			rest = line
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
			if (resolved == "") {
				not_found(shown(input[stackptr]), n, name)
			} else if (resolved in processed) {
				print name " included in " shown(input[stackptr]) \
				    " already included in " processed[resolved] > "/dev/stderr"
			} else {
				processed[resolved] = shown(input[stackptr])
				# The top-level file is being written already.
				if (resolved != input[0]) {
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
				printf("%d\t%d\t%s\n", out + 1, from, shown(input[stackptr])) > map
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
			delete processed[input[stackptr]]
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
