// A backend's response body, as the rewriting reads it: the leak checks by
// anchor scan must give exactly what every expression over the whole body
// gives, and unpacking a gzip body at once must agree with zlib's stream
// or leave the body to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/gzip.h"
#include "rewrite/leaker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (zolt::IsFatalLeaking(body) != zolt::IsFatalLeakingByExpressions(body)) abort();
  if (zolt::StripLeaking(body) != zolt::StripLeakingByExpressions(body)) abort();

  constexpr size_t kBound = 1 << 20;
  if (!body.empty()) {
    if (auto whole = zolt::platform::GunzipWhole(body, kBound, false)) {
      auto stream = zolt::platform::Unpack(body, zolt::platform::BodyCoding::Gzip, kBound);
      if (!stream || *stream != *whole) abort();
    }
  }
  return 0;
}
