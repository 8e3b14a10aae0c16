/*
 * Turns the inside of a double-quoted literal into the bytes it denotes. Valid UTF-8 without a
 * backslash, quote or line feed is copied whole; other text goes through a loop that handles one
 * character or escape per turn. The first error ends the call, and the output built so far is
 * dropped.
 */
#include "platform/string_literal.h"

#include <algorithm>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace zolt::platform {

namespace {

Error SyntaxError() {
  return Error("invalid syntax");
}

}  // namespace

Result<std::string> UnquoteContents(std::string_view s) {
  // One pass over the bytes: find_first_of would search its set once per byte.
  const bool plain =
      std::none_of(s.begin(), s.end(), [](char c) { return c == '\\' || c == '"' || c == '\n'; });
  if (plain && ValidUTF8(s)) {
    return std::string(s);
  }

  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // An invalid byte comes back as U+FFFD with width 1, so the loop still advances, and one bad
    // byte becomes three in out.
    if (c >= 0x80) {
      size_t w;
      AppendRune(out, DecodeRune(s, i, &w));
      i += w;
      continue;
    }
    if (c == '"' || c == '\n') return Fail(SyntaxError());
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return Fail(SyntaxError());
    const char e = s[i + 1];
    // From here i stands behind the escape letter. It is at most s.size(), so the subtractions
    // below cannot wrap.
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (s.size() - i < n) return Fail(SyntaxError());
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          const int h = HexValue(static_cast<unsigned char>(s[i + k]));
          if (h < 0) return Fail(SyntaxError());
          v = v << 4 | static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Checked here because AppendRune would quietly write U+FFFD instead of failing.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Fail(SyntaxError());
          AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // The first octal digit is already in e, so two more must follow.
        if (s.size() - i < 2) return Fail(SyntaxError());
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return Fail(SyntaxError());
          v = v << 3 | static_cast<uint32_t>(d - '0');
        }
        i += 2;
        // Three octal digits reach 511: \377 is 255 and passes, \400 is 256 and fails.
        if (v > 255) return Fail(SyntaxError());
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return Fail(SyntaxError());
    }
  }
  return out;
}

}  // namespace zolt::platform
