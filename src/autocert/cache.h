// The certificate manager's persistent store: certificate entries, the
// ACME account key and challenge tokens, each under a text key.
#pragma once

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
};

}  // namespace zolt::autocert
