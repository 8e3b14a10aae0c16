/*
 * Builds the cache-miss error on first use and returns that same object from then on.
 */
#include "autocert/cache.h"

namespace zolt::autocert {

namespace {
const char kCacheMissId = 0;
}

const platform::Error& ErrCacheMiss() {
  static const platform::Error e =
      platform::Error::Sentinel("acme/autocert: certificate cache miss", &kCacheMissId);
  return e;
}

}  // namespace zolt::autocert
