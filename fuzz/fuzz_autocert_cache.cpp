// Cache entries of any content: reading one must end in a certificate, the
// cache miss or an error, never a crash; a certificate that is read back
// must survive being written and read again unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autocert/cache.h"
#include "autocert/cache_entry.h"
#include "autocert/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zolt::autocert;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view rest;
  if (auto block = PemDecode(text, &rest)) {
    std::string_view again;
    auto back = PemDecode(PemEncode(block->type, block->bytes), &again);
    if (!back || back->bytes != block->bytes || !again.empty()) __builtin_trap();
  }

  auto now = std::chrono::system_clock::now();
  auto cert = parseCacheEntry("a.example", text, now);
  if (!cert) return 0;
  auto entry = encodeCacheEntry(**cert);
  if (!entry) __builtin_trap();
  auto reread = parseCacheEntry("a.example", *entry, now);
  if (!reread || (*reread)->der != (*cert)->der) __builtin_trap();
  return 0;
}
