#include "csrf/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log/log_manager.h"
#include "platform/files.h"
#include "platform/random.h"

namespace zolt::csrf {

namespace {

using platform::Fail;

// A key file is a line of text; anything larger is not one.
constexpr size_t kMaxKeyFileBytes = 4096;

tl::unexpected<platform::Error> SystemError(const char* op, const std::string& path, int err) {
  return Fail(std::string(op) + " " + path + ": " + std::strerror(err));
}

using Fd = platform::UniqueFd;

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

// The file's content, untrimmed, and whether group or others may read it.
struct Content {
  std::string text;
  bool exposed = false;
};

// missing, when given, tells whether the file does not exist.
platform::Result<Content> ReadContent(const std::string& path, bool* missing = nullptr) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (missing) *missing = fd.get() < 0 && errno == ENOENT;
  if (fd.get() < 0) return SystemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  Content c;
  c.exposed = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  char buf[kMaxKeyFileBytes + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxKeyFileBytes) {
    return Fail(path + ": larger than " + std::to_string(kMaxKeyFileBytes) + " bytes");
  }
  c.text.assign(buf, got);
  return c;
}

platform::Result<std::string> Validate(const std::string& path, Content c) {
  std::string key = TrimTrailingSpace(std::move(c.text));
  if (key.size() < kMinKeyFileChars) {
    return Fail(path + ": a weak key: " + std::to_string(key.size()) + " characters, at least " +
                std::to_string(kMinKeyFileChars) + " needed");
  }
  if (c.exposed) {
    Log().Printf("WARNING: CSRF key file [{}] is readable by group or others (chmod 600 it)",
                 path);
  }
  return key;
}

std::string NewKey() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char raw[kCreatedKeyChars / 2];
  platform::SecureRandomBytes(raw, sizeof raw);
  std::string key;
  key.reserve(kCreatedKeyChars);
  for (unsigned char b : raw) {
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  return key;
}

// CreateKeyFile; exists tells whether it failed because the file is there.
platform::Result<std::string> Create(const std::string& path, bool* exists) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  *exists = fd.get() < 0 && errno == EEXIST;
  if (fd.get() < 0) return SystemError("create", path, errno);
  const std::string key = NewKey();
  const std::string line = key + "\n";
  size_t put = 0;
  int err = 0;
  while (put < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + put, line.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    put += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    // A half-written key would be refused (or worse, taken) by the next load.
    ::unlink(path.c_str());
    return SystemError("write", path, err);
  }
  return key;
}

// A key that another process may still be writing: too short, and without
// the newline that a created file ends with.
bool StillWritten(const std::string& text) {
  return text.size() < kMinKeyFileChars && (text.empty() || text.back() != '\n');
}

}  // namespace

platform::Result<std::string> ReadKeyFile(const std::string& path) {
  auto content = ReadContent(path);
  if (!content) return tl::unexpected(content.error());
  return Validate(path, std::move(*content));
}

platform::Result<std::string> CreateKeyFile(const std::string& path) {
  bool exists = false;
  return Create(path, &exists);
}

platform::Result<std::string> LoadKeyFile(const std::string& path, bool createIfMissing) {
  bool missing = false;
  auto content = ReadContent(path, &missing);
  if (!content) {
    if (!createIfMissing || !missing) return tl::unexpected(content.error());
    bool exists = false;
    auto created = Create(path, &exists);
    if (created) {
      Log().Printf("CSRF key file created: {}", path);
      return created;
    }
    if (!exists) return created;
    content = Content{};
  }
  // A file that another process has just created is one short write away
  // from holding its key: wait for that write, a little.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (StillWritten(content->text) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    content = ReadContent(path);
    if (!content) return tl::unexpected(content.error());
  }
  return Validate(path, std::move(*content));
}

}  // namespace zolt::csrf
