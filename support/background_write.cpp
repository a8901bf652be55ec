#include "support/background_write.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "support/support.h"

namespace {

const size_t block_size = 1 << 20;
const size_t queued_at_most = 8;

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

}  // namespace

void background_write_init(BackgroundWrite* out, int fd) {
  out->fd = fd;
  out->filling.clear();
  out->queue.clear();
  out->done = false;
  out->error = 0;
}

void background_write_put(BackgroundWrite* out, const char* data, size_t size) {
  out->filling.append(data, size);
  if (out->filling.size() < block_size) return;
  if (!out->writer.joinable()) {
    SignalBlock block;  // the thread starts with this mask
    out->writer = std::thread(write_queued, out);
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
  if (!out->writer.joinable()) return write_block(out->fd, out->filling);
  {
    std::unique_lock<std::mutex> hold(out->lock);
    out->queue.push_back(std::move(out->filling));
    out->done = true;
  }
  out->changed.notify_all();
  out->writer.join();
  return out->error;
}
