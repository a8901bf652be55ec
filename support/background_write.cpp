#include "support/background_write.h"

#include <signal.h>
#include <unistd.h>
#ifdef WENDLE_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

#include <cerrno>
#include <system_error>

#include "support/support.h"

namespace {

const size_t block_size = 1 << 20;
const size_t queued_at_most = 4;

// Writes block whole; the error number of a failed write, or 0.
int write_block(int fd, const std::string& block) {
  for (size_t at = 0; at < block.size();) {
    ssize_t put = write(fd, block.data() + at, block.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    at += static_cast<size_t>(put);
  }
  return 0;
}

void write_queued(BackgroundWrite* out) {
  for (;;) {
    std::string block;
    {
      std::unique_lock<std::mutex> hold(out->lock);
      out->changed.wait(hold, [out] { return !out->queue.empty() || out->done; });
      if (out->queue.empty()) return;
      block = std::move(out->queue.front());
      out->queue.pop_front();
    }
    out->changed.notify_all();
    // After a failure the rest is only taken off the queue.
    if (out->error == 0) out->error = write_block(out->fd, block);
  }
}

// Whether a second thread can run beside this one: the processors this
// process may use (taskset counts), else those online.
bool several_processors() {
#ifdef WENDLE_HAVE_SCHED_GETAFFINITY
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) return CPU_COUNT(&usable) > 1;
#endif
  return sysconf(_SC_NPROCESSORS_ONLN) > 1;
}

// Starts the writer thread; false when there is none to start.
bool start_writer(BackgroundWrite* out) {
  if (!several_processors()) return false;
  SignalBlock block;  // the thread starts with this mask
  try {
    out->writer = std::thread(write_queued, out);
  } catch (const std::system_error&) {
    // Out of threads, or of memory for its stack.
    return false;
  }
  return true;
}

}  // namespace

void background_write_init(BackgroundWrite* out, int fd) {
  out->fd = fd;
  out->filling.clear();
  out->queue.clear();
  out->done = false;
  out->error = 0;
  out->inline_only = false;
}

void background_write_put(BackgroundWrite* out, const char* data, size_t size) {
  out->filling.append(data, size);
  if (out->filling.size() < block_size) return;
  if (!out->inline_only && !out->writer.joinable()) out->inline_only = !start_writer(out);
  if (out->inline_only) {
    if (out->error == 0) out->error = write_block(out->fd, out->filling);
    out->filling.clear();
    return;
  }
  {
    std::unique_lock<std::mutex> hold(out->lock);
    out->changed.wait(hold, [out] { return out->queue.size() < queued_at_most; });
    out->queue.push_back(std::move(out->filling));
  }
  out->changed.notify_all();
  out->filling = std::string();
  out->filling.reserve(block_size + block_size / 4);
}

int background_write_finish(BackgroundWrite* out) {
  if (!out->writer.joinable()) {
    if (out->error == 0) out->error = write_block(out->fd, out->filling);
    return out->error;
  }
  {
    std::unique_lock<std::mutex> hold(out->lock);
    out->queue.push_back(std::move(out->filling));
    out->done = true;
  }
  out->changed.notify_all();
  out->writer.join();
  return out->error;
}
