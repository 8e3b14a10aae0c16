// Parses arbitrary text as JSON; whatever parses must dump to text that
// parses back to the same dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zolt::platform::ParseJson(text);
  if (!v) return 0;
  std::string dumped = v->dump();
  auto again = zolt::platform::ParseJson(dumped);
  if (!again || again->dump() != dumped) std::abort();
  return 0;
}
