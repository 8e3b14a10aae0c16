// Small file-system helpers with error values instead of exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// Lexical clean-up of a slash-separated path: repeated slashes, "." and
// ".." elements removed; "" becomes "."; no trailing slash except for "/".
std::string CleanPath(std::string_view path);

// The absolute, cleaned form of path (relative to the working directory).
Result<std::string> AbsPath(std::string_view path);

// The whole file, refusing files larger than max_bytes.
Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes);

// Creates or truncates path (permissions 0666 before the umask) and writes data.
Status WriteFile(const std::string& path, std::string_view data);

enum class FileState { Exists, Missing, Unknown };
// Whether a status query on path succeeds, reports the file missing, or
// fails for another reason (no permission on a parent, ...).
FileState StatFile(const std::string& path);

// The modification time in nanoseconds since the epoch.
Result<int64_t> ModTimeNanos(const std::string& path);

// The directory that holds the running program's own file.
Result<std::string> ExecutableDir();

// A file descriptor closed when the object goes; -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace zolt::platform
