// The cache as a directory: every key is one file directly inside it.
// Values are written to a temporary file and renamed into place, so a
// reader sees the old file or the whole new one.
#pragma once

#include <string>

#include "autocert/background_threads.h"
#include "autocert/cache.h"

namespace zolt::autocert {

class DirCache : public Cache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  // Each operation does its file work on a worker task of its own and
  // returns the context's error as soon as the context ends first; the
  // worker then finishes in the background and its result is dropped. The
  // cache waits for its workers when it goes.
  platform::Result<std::string> Get(const Context& ctx, const std::string& key) override;
  platform::Status Put(const Context& ctx, const std::string& key, std::string_view data) override;
  platform::Status Delete(const Context& ctx, const std::string& key) override;
  // An flock(2) on the file key + "+lock" in the directory, kept open while
  // held. The kernel lets go of it when the holder dies, however it dies,
  // so a killed proxy leaves no lock behind; on NFS the server does the
  // same when the holder's lease runs out. A file system that refuses to
  // lock is an error, not a silent lock-free run; a directory where the
  // lock file cannot be made (nothing can be stored there either) gives no
  // lock. The file stays (empty of
  // meaning once let go) and says who held it last: host, process, time.
  platform::Result<std::unique_ptr<CacheLock>> Lock(const Context& ctx,
                                                    const std::string& key) override;

  // Writes data to a new file named key plus nine random digits, created
  // exclusively with permissions 0600; the file's path.
  platform::Result<std::string> writeTempFile(const std::string& key, std::string_view data);

  const std::string& dir() const { return dir_; }

  // Larger files are refused: the cache holds keys, chains and tokens of a
  // few kilobytes, and a read must not take unbounded memory.
  static constexpr size_t kMaxValueBytes = 1 << 20;

 private:
  std::string path(const std::string& key) const { return dir_ + "/" + key; }

  std::string dir_;
  BackgroundThreads workers_;
};

}  // namespace zolt::autocert
