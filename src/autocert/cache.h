// The certificate manager's persistent store: certificate entries, the
// ACME account key and challenge tokens, each under a text key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "autocert/context.h"
#include "platform/error.h"

namespace zolt::autocert {

// The one process-wide "nothing stored under this key" error, recognised
// with Error::Is (IsCacheMiss); any other error means the cache could not
// answer.
const platform::Error& ErrCacheMiss();
inline bool IsCacheMiss(const platform::Error& e) {
  return e.Is(ErrCacheMiss());
}

// Held by whoever creates the value of one key; let go when destroyed.
class CacheLock {
 public:
  virtual ~CacheLock() = default;
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The bytes under key, ErrCacheMiss when nothing is stored, or an error.
  virtual platform::Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  // Stores data under key, replacing what was there.
  virtual platform::Status Put(const Context& ctx, const std::string& key,
                               std::string_view data) = 0;
  // Removes key; a missing key is no error.
  virtual platform::Status Delete(const Context& ctx, const std::string& key) = 0;
  // Waits until the caller alone may create the value of key, among every
  // manager and every process that share this store, and holds that until
  // the lock is destroyed: several proxies over one store then order each
  // certificate and make the account key once. A store that is not shared
  // has nothing to lock and returns no lock (null).
  virtual platform::Result<std::unique_ptr<CacheLock>> Lock(const Context& ctx,
                                                            const std::string& key) {
    (void)ctx;
    (void)key;
    return std::unique_ptr<CacheLock>();
  }
};

}  // namespace zolt::autocert
