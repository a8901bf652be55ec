// Where each line of the expanded program came from, recorded by the
// include expansion as runs of consecutive lines.
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

// Expanded lines from start on are lines line, line+1, ... of file, up to
// the next run's start.
struct LineMapRun {
  long start;
  long line;
  std::string file;
};

struct LineMap {
  std::vector<LineMapRun> runs;  // in order of start
  long total_lines;              // lines of the expanded program
};

// The expansion run's environment variable naming the file it records in.
extern const char line_map_variable[];

// Makes the (empty, owner-only) temporary file the expansion records in;
// it is removed with wendle's other temporary files. Returns its name.
const char* line_map_create();
// The name made by line_map_create, or nullptr.
const char* line_map_name();
// The file made by line_map_create, to pass to the expansion run.
const TempFile* line_map_file();

// The records of wendle's own expansion, held in memory: no file is made
// for them unless they are kept (WENDLE_EXPANDED).
void line_map_hold(std::string records);

// The records, held or in the file the expansion run wrote; false when
// there are none.
bool line_map_records(std::string* text);

// Reads the records written by the expansion ("START\tLINE\tFILE" lines).
// Lines that are not records are skipped.
std::vector<LineMapRun> line_map_parse(const std::string& text);

// Loads the map (line_map_records) and counts the lines of the expanded
// program.
bool line_map_load(const char* expanded_path, LineMap* map);

// The file and line of expanded line number. A number past either end
// stands for the program's last line, where the engines place errors
// found at the end. False when the map has nothing for it.
bool line_map_find(const LineMap& map, long number, std::string* file, long* line);

// When WENDLE_EXPANDED names a prefix, copies the expanded program to
// PREFIX.awk and the map to PREFIX.map; a failed copy is fatal, and so is
// one that would replace a file the run reads: a program file, the
// standard input, or one of operands (the final run's, null-terminated;
// nullptr for none).
void line_map_keep(const char* expanded_path, char* const* operands);
