#include "platform/query_escape.h"

#include <algorithm>

#include "platform/gofmt.h"
#include "platform/strings.h"

namespace zolt::platform {

namespace {

Result<std::string> Unescape(std::string_view s, bool plusIsBlank, std::string* badEscape) {
  if (std::none_of(s.begin(), s.end(),
                   [plusIsBlank](char c) { return c == '%' || (plusIsBlank && c == '+'); }))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 2 < s.size() ? HexValue(static_cast<unsigned char>(s[i + 1])) : -1;
      const int lo = i + 2 < s.size() ? HexValue(static_cast<unsigned char>(s[i + 2])) : -1;
      if (hi < 0 || lo < 0) {
        std::string escape(s.substr(i, 3));
        if (badEscape) *badEscape = escape;
        return Fail("invalid URL escape " + Quote(escape));
      }
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 3;
    } else {
      out.push_back(plusIsBlank && c == '+' ? ' ' : c);
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s, std::string* badEscape) {
  return Unescape(s, true, badEscape);
}

Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, false, nullptr);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace zolt::platform
