// Descriptors made close-on-exec from the start, with the system's one call
// for it where there is one and the POSIX pair of calls elsewhere. wendle
// starts its children from one thread only, so no other thread can start
// a program between the two calls and pass the descriptor on.
#pragma once

// pipe(ends) with both ends close-on-exec. 0, or -1 with errno set.
int descriptor_pipe(int ends[2]);

// A standard descriptor (0 to 2) closed at start must stay free, or a file
// of wendle's there would pass for the program's input or output. Moves fd
// above them, close-on-exec, closing the one given; fd itself when it is
// above them already, or negative. -1 with errno set when it cannot move.
int descriptor_above_standard(int fd);

// descriptor_pipe with both ends above the standard descriptors. 0, or -1
// with errno set and no descriptor left open.
int descriptor_pipe_above_standard(int ends[2]);

// mkstemp(name_template) with the descriptor close-on-exec. The descriptor,
// or -1 with errno set and no file made.
int descriptor_mkstemp(char* name_template);
