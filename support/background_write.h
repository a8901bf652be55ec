// Writing a large file from a second thread: the caller goes on reading
// and scanning while the system copies what it has written so far, which
// on two processors hides much of the copy. Small outputs never start the
// thread, nor does a process that may run on one processor only, where the
// thread would only take turns with the caller; a thread that cannot start
// leaves the writing to the caller. At most a few blocks wait at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct BackgroundWrite {
  int fd;
  std::string filling;            // the block being gathered
  std::deque<std::string> queue;  // full blocks, oldest first
  std::mutex lock;
  std::condition_variable changed;
  bool done;
  int error;  // the first write's error number, or 0
  bool inline_only;  // no thread: the caller writes each full block
  std::thread writer;
};

// Starts gathering what is to be written to fd, from its current offset.
void background_write_init(BackgroundWrite* out, int fd);

// Appends size bytes; a full block goes to the writer thread, started with
// the first one and with every ending signal blocked, so that the handlers
// run on the caller's thread, or is written here when there is none.
void background_write_put(BackgroundWrite* out, const char* data, size_t size);

// Writes what is left and waits for the thread. Returns 0, or the error
// number of the first write that failed.
int background_write_finish(BackgroundWrite* out);
