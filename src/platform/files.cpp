/*
 * Wraps path clean-up and POSIX file calls, turning most failures into an Error that names the
 * operation and carries the errno text. CleanPath works on the text alone; AbsPath builds on it
 * and asks the system only for the working directory. ReadFile and WriteFile close their
 * descriptor on every way out, whereas UniqueFd ties the close to an object's lifetime.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace zolt::platform {

namespace {

std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". So "a/../../b"
      // becomes "../b", while "/../b" becomes "/b", as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Reached when everything cancelled out, as in "a/.."; a rooted path still holds its "/".
  if (out.empty()) return ".";
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(std::string("getwd: ") + std::strerror(errno));
  // An empty path leaves just a trailing slash here, so the result is the working directory
  // itself.
  std::string joined = std::string(buf) + "/" + std::string(path);
  return CleanPath(joined);
}

Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fd);
    return Fail(ErrnoText("stat", path, err));
  }
  // Opening a directory for reading succeeds, so it has to be told apart here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail("read " + path + ": is a directory");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoText("read", path, err));
    }
    if (n == 0) break;
    // Counts the bytes really read, not st_size, which is 0 for many files under /proc and
    // outdated for a growing one. A file of exactly max_bytes passes.
    if (data.size() + static_cast<uint64_t>(n) > max_bytes) {
      ::close(fd);
      return Fail("read " + path + ": file is larger than " + std::to_string(max_bytes) +
                  " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrnoText("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoText("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(ErrnoText("close", path, errno));
  return {};
}

FileState StatFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FileState::Exists;
  return errno == ENOENT ? FileState::Missing : FileState::Unknown;
}

Result<int64_t> ModTimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoText("stat", path, errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

Result<std::string> ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink() adds no terminating NUL, so the length has to come from n.
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  // For a program directly in the root the slash is at 0, and substr would give an empty text.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zolt::platform
