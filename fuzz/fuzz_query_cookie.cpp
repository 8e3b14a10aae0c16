// Any text as a query string and as Cookie header lines: parsing must not
// crash, escaping must round-trip, an encoded query must parse back to the
// same pairs, and every cookie read must satisfy the rules it was read by.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/cookies.h"
#include "platform/mime_header.h"
#include "platform/query_escape.h"
#include "platform/url_values.h"

using namespace zolt::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto back = QueryUnescape(QueryEscape(text));
  if (!back || *back != text) std::abort();

  std::optional<Error> err;
  const URLValues parsed = ParseQuery(text, &err);
  const std::string encoded = parsed.Encode();
  std::optional<Error> again;
  const URLValues reparsed = ParseQuery(encoded, &again);
  if (again || reparsed.Encode() != encoded) std::abort();

  // The bytes as two header lines, split at the first newline.
  const size_t nl = text.find('\n');
  std::vector<std::string> lines{std::string(text.substr(0, nl))};
  if (nl != std::string_view::npos) lines.emplace_back(text.substr(nl + 1));
  for (const auto& c : ParseCookies(lines)) {
    if (!ValidHeaderKey(c.Name)) std::abort();
    for (char ch : c.Value) {
      const unsigned char b = static_cast<unsigned char>(ch);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == ';' || b == '\\') std::abort();
    }
  }
  return 0;
}
