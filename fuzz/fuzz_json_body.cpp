// Any request body read as JSON: the reader must not crash, must bound the
// nesting it follows, and every path it reports must be within its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inspect/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const zolt::JSONBody doc = zolt::ReadJSONBody(body);
  if (doc.outcome != zolt::JSONBody::kRead && !doc.texts.empty()) __builtin_trap();
  size_t bytes = 0;
  for (const auto& t : doc.texts) {
    if (t.path.empty() || t.path.size() > zolt::kMaxJSONPathBytes) __builtin_trap();
    bytes += t.text.size();
  }
  // Decoding never makes a text longer than its escaped form.
  if (bytes > size) __builtin_trap();
  (void)zolt::IsJSONContentType(body.substr(0, 64));
  return 0;
}
