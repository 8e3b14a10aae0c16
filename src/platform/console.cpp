#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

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

bool ConsoleWrite(std::string_view text) { return WriteAll(STDOUT_FILENO, text); }

}  // namespace zolt::platform
