# Expands "@include name" lines.  The program text named by the first
# operand is copied to standard output with every directive replaced by
# the expanded text of the file it names; names without a "/" are looked
# for in the search directories.  Each file is expanded at most once.
# wendle runs a BEGIN rule of its own first, which gives the search
# directories and which of their entries are directories.
# Problems are reported on /dev/stderr and never stop the run.
#
# Plain POSIX AWK only, so that every engine runs it unchanged and gives
# the same result: no gensub, no engine-specific variables, and directive
# lines are split by hand because default field splitting differs between
# engines (some treat a carriage return as a blank).

# Resolves a directive's name to the name the file is read by, or "".
# The search never opens an entry that wendle listed as a directory.
function pathto(file,    i, t, k, junk, got) {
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
		got = (getline junk < t)
		if (got >= 0)
			close(t)
		if (got > 0)
			return t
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
	stackptr = 0
	input[0] = ARGV[1]
	top_key = file_key(input[0])
	lineno[0] = 0
	while (stackptr >= 0) {
		# The file on top is read with plain variables; its place is kept
		# in the arrays only when a directive opens another file.
		file = input[stackptr]
		n = lineno[stackptr]
		opened = 0
		while ((getline line < file) > 0) {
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
				printf("wendle:%s:%d: cannot find %s\n", file, n, name) > "/dev/stderr"
			} else if (key in processed) {
				print name " included in " file \
				    " already included in " processed[key] > "/dev/stderr"
			} else {
				processed[key] = file
				# The top-level file is being written already.
				if (key != top_key) {
					lineno[stackptr] = n
					stackptr++
					input[stackptr] = resolved
					lineno[stackptr] = 0
					opened = 1
					break
				}
			}
		}
		if (!opened) {
			close(file)
			stackptr--
		}
	}
}
