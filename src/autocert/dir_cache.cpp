#include "autocert/dir_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/random.h"

namespace zolt::autocert {

namespace {

platform::Error sysError(std::string_view op, const std::string& path, int err) {
  return platform::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// A key names one file directly inside the directory: it may not be empty,
// climb out of the directory or reach into a subdirectory.
platform::Status checkKey(const std::string& key) {
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos) {
    return platform::Fail("acme/autocert: invalid cache key " + platform::Quote(key));
  }
  return {};
}

// Runs work on a worker thread of workers and waits for its result or the
// end of ctx, whichever comes first.
template <typename T>
platform::Result<T> raceContext(BackgroundThreads& workers, const Context& ctx,
                                std::function<platform::Result<T>()> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<platform::Result<T>> result;
  };
  // A caller that has already given up gets no work done on its behalf.
  if (auto st = ctx.Check(); !st) return platform::Fail(st.error());
  auto shared = std::make_shared<Shared>();
  try {
    workers.Start([shared, work = std::move(work)] {
      platform::Result<T> r = work();
      std::lock_guard<std::mutex> g(shared->mu);
      shared->result = std::move(r);
      shared->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return platform::Fail(std::string("acme/autocert: cache worker: ") + e.what());
  }
  std::unique_lock<std::mutex> lk(shared->mu);
  if (auto st = ctx.Wait(lk, shared->cv, [&] { return shared->result.has_value(); }); !st) {
    return platform::Fail(st.error());
  }
  return std::move(*shared->result);
}

platform::Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return platform::Fail(sysError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(dir.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return platform::Fail(sysError("mkdir", dir, errno));
  }
  return {};
}

platform::Result<std::string> readAll(const std::string& path) {
  auto data = platform::ReadFile(path, DirCache::kMaxValueBytes);
  if (!data && platform::StatFile(path) == platform::FileState::Missing) {
    return platform::Fail(ErrCacheMiss());
  }
  return data;
}

platform::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::Error(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

platform::Result<std::string> writeTemp(const std::string& dir, const std::string& key,
                                        std::string_view data) {
  if (auto s = checkKey(key); !s) return platform::Fail(s.error());
  for (int attempt = 0;; ++attempt) {
    std::string digits = std::to_string(1000000000 + platform::SecureRandomInt63() % 1000000000);
    std::string tmp = dir + "/" + key + digits.substr(1);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return platform::Fail(sysError("open", tmp, errno));
    }
    auto st = writeAll(fd, data);
    int closeErr = ::close(fd) != 0 ? errno : 0;
    if (st && closeErr != 0) st = platform::Fail(platform::Error(std::strerror(closeErr)));
    if (!st) {
      ::unlink(tmp.c_str());
      return platform::Fail(platform::Error("write " + tmp + ": " + st.error().message()));
    }
    return tmp;
  }
}

class FileLock : public CacheLock {
 public:
  explicit FileLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the descriptor lets go of the lock.

 private:
  platform::UniqueFd fd_;
};

// "host pid 1234 since 2026-12-16T04:40:00Z", for whoever looks at a lock
// file to learn who holds or last held it.
std::string holderText() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(host) + " pid " + std::to_string(::getpid()) + " since " + when + "\n";
}

}  // namespace

platform::Result<std::unique_ptr<CacheLock>> DirCache::Lock(const Context& ctx,
                                                             const std::string& key) {
  using namespace std::chrono_literals;
  if (auto s = checkKey(key); !s) return platform::Fail(s.error());
  std::string file = path(key) + "+lock";
  // Where no lock file can be made, no value can be stored either, so no
  // one waits for what this caller makes: it goes on without the lock, as
  // the manager goes on serving what it cannot store.
  if (!mkdirAll(dir_, 0700)) return std::unique_ptr<CacheLock>();
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unique_ptr<CacheLock>();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return platform::Fail(sysError("lock", file, errno));
    // Held elsewhere, for as long as an order takes: look again shortly.
    if (auto st = ctx.Check(); !st) return platform::Fail(st.error());
    auto pause = std::chrono::steady_clock::duration(50ms);
    if (auto deadline = ctx.deadline()) {
      pause = std::min(pause, *deadline - std::chrono::steady_clock::now());
    }
    if (pause > pause.zero()) std::this_thread::sleep_for(pause);
  }
  std::string holder = holderText();
  if (::ftruncate(fd.get(), 0) == 0) {
    (void)::pwrite(fd.get(), holder.data(), holder.size(), 0);
  }
  return std::unique_ptr<CacheLock>(std::make_unique<FileLock>(std::move(fd)));
}

platform::Result<std::string> DirCache::Get(const Context& ctx, const std::string& key) {
  if (auto s = checkKey(key); !s) return platform::Fail(s.error());
  std::string file = path(key);
  return raceContext<std::string>(workers_, ctx, [file] { return readAll(file); });
}

platform::Status DirCache::Put(const Context& ctx, const std::string& key, std::string_view data) {
  if (auto s = checkKey(key); !s) return s;
  if (auto s = mkdirAll(dir_, 0700); !s) return s;
  std::string file = path(key);
  auto write = [dir = dir_, ctx, key, file, value = std::string(data)]() {
    auto tmp = writeTemp(dir, key, value);
    if (!tmp) return platform::Status(platform::Fail(tmp.error()));
    // A Put whose caller has given up leaves the old value in place; the
    // temporary file is not needed by anyone and goes too.
    if (ctx.Err()) {
      ::unlink(tmp->c_str());
      return platform::Status();
    }
    if (::rename(tmp->c_str(), file.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp->c_str());
      return platform::Status(platform::Fail(sysError("rename", *tmp, err)));
    }
    return platform::Status();
  };
  auto result = raceContext<void>(workers_, ctx, std::move(write));
  return result;
}

platform::Status DirCache::Delete(const Context& ctx, const std::string& key) {
  if (auto s = checkKey(key); !s) return s;
  std::string file = path(key);
  return raceContext<void>(workers_, ctx, [file]() -> platform::Status {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return platform::Fail(sysError("remove", file, errno));
    }
    return {};
  });
}

platform::Result<std::string> DirCache::writeTempFile(const std::string& key,
                                                      std::string_view data) {
  return writeTemp(dir_, key, data);
}

}  // namespace zolt::autocert
