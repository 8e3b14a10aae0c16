#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zolt::platform {

bool WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ConsoleWrite(std::string_view text) {
  // One write(2) is whole only up to the pipe's atomic size (4 KB): a batch
  // of one channel's lines and a line of another channel, or the period
  // report, would tear each other on a pipe to a journal. WriteAll may also
  // take several writes. Whole texts go out one at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  return WriteAll(STDOUT_FILENO, text);
}

}  // namespace zolt::platform
