# Expands "@include name" lines.  The program text named by the first
# operand is copied to standard output with every directive replaced by
# the expanded text of the file it names; names without a "/" are looked
# for in the directories of AWKPATH.  Each file is expanded at most once.
# Problems are reported on /dev/stderr and never stop the run.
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
	if (index(file, "/"))
		return file
	for (i = 1; i <= ndirs; i++) {
		t = pathlist[i] "/" file
		# Known names need no look; the top-level file is known readable
		# and must not lose a line to the probe.
		if (t in processed || t == input[0])
			return t
		if (is_directory(t))
			continue
		got = (getline junk < t)
		if (got >= 0)
			close(t)
		if (got > 0)
			return t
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

	map = ("WENDLE_LINE_MAP" in ENVIRON) ? ENVIRON["WENDLE_LINE_MAP"] : ""
	out = 0
	stackptr = 0
	input[0] = ARGV[1]
	lineno[0] = 0
	while (stackptr >= 0) {
		# The file on top is read with plain variables; its place is kept
		# in the arrays only when a directive opens another file.
		file = input[stackptr]
		n = lineno[stackptr]
		opened = 0
		from = n + 1
		if (map != "")
			printf("%d\t%d\t%s\n", out + 1, from, stackptr ? file : "command line") > map
		while ((getline line < file) > 0) {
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
				printf("wendle:%s:%d: cannot find %s\n", file, n, name) > "/dev/stderr"
			} else if (resolved in processed) {
				print name " included in " file \
				    " already included in " processed[resolved] > "/dev/stderr"
			} else {
				processed[resolved] = file
				# A directory contributes nothing, like a name that names no
				# file; the top-level file is being written already.
				if (resolved != input[0] && !(index(name, "/") && is_directory(resolved))) {
					lineno[stackptr] = n
					stackptr++
					input[stackptr] = resolved
					lineno[stackptr] = 0
					opened = 1
					break
				}
			}
			from = n + 1
			if (map != "")
				printf("%d\t%d\t%s\n", out + 1, from, stackptr ? file : "command line") > map
		}
		if (!opened) {
			out += n - from + 1
			close(file)
			stackptr--
		}
	}
}
