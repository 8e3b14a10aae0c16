// Any bytes as the contents of a double-quoted literal: decoding must not
// crash, must never grow a text more than a replacement character per input
// byte does, must leave plain valid UTF-8 unchanged, and every text written
// with byte escapes (hexadecimal or octal) must decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/string_literal.h"
#include "platform/utf8.h"

using namespace zolt::platform;

namespace {

// Printable ASCII as it is, every other byte escaped, alternating between
// hexadecimal and octal escapes.
std::string Escape(std::string_view s) {
  std::string out;
  bool octal = false;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, octal ? "\\%03o" : "\\x%02x", c);
    out += buf;
    octal = !octal;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = UnquoteContents(text);
  if (decoded) {
    // The widest outcome is one U+FFFD (three bytes) per invalid input byte.
    if (decoded->size() > 3 * text.size()) std::abort();
    if (text.find_first_of("\\\"\n") == std::string_view::npos && ValidUTF8(text) &&
        *decoded != text) {
      std::abort();
    }
  } else if (text.find_first_of("\\\"\n") == std::string_view::npos) {
    std::abort();  // nothing in the text can make it fail
  }

  auto back = UnquoteContents(Escape(text));
  if (!back || *back != text) std::abort();
  return 0;
}
