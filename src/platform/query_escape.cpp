/*
 * Decodes and encodes percent escapes in URL text. Both unescape functions share one decoder and
 * differ in whether '+' means a blank. In both directions, runs of ordinary bytes are copied whole
 * and only special bytes are handled singly.
 */
#include "platform/query_escape.h"

#include <algorithm>
#include <array>

#include "platform/gofmt.h"
#include "platform/strings.h"

namespace zolt::platform {

namespace {

Result<std::string> Unescape(std::string_view s, bool plusIsBlank, std::string* badEscape) {
  const auto special = [plusIsBlank](char c) { return c == '%' || (plusIsBlank && c == '+'); };
  size_t first = 0;
  while (first < s.size() && !special(s[first])) ++first;
  // Nothing to decode, so the input is returned as a plain copy.
  if (first == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // The bytes before the next escape or plus sign go at once.
    size_t run = i < first ? first : i;
    while (run < s.size() && !special(s[run])) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const char c = s[i];
    if (c == '%') {
      // -1 stands for a missing digit as well as a bad one, so "%4" at the end fails like "%zz".
      const int hi = i + 2 < s.size() ? HexValue(static_cast<unsigned char>(s[i + 1])) : -1;
      const int lo = i + 2 < s.size() ? HexValue(static_cast<unsigned char>(s[i + 2])) : -1;
      if (hi < 0 || lo < 0) {
        // substr stops at the end of the input, so the reported escape may be shorter than three
        // bytes.
        std::string escape(s.substr(i, 3));
        if (badEscape) *badEscape = escape;
        return Fail("invalid URL escape " + Quote(escape));
      }
      // "%2F" gives 2 << 4 | 15 = 47, which is '/'. Output is not scanned again, so "%2541"
      // becomes "%41".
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

// A '+' stays a plus sign here.
Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, false, nullptr);
}

namespace {

// The bytes a query component keeps as they are.
constexpr auto kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  return t;
}();

}  // namespace

// Appends to out without clearing it. "a b/c" becomes "a+b%2Fc", and a literal '+' becomes "%2B",
// so QueryUnescape restores the input.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Runs of bytes that stay are copied at once: most values are words.
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kUnreserved[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xE9 gives "%E9".
    const unsigned char c = static_cast<unsigned char>(s[run]);
    if (c == ' ') {
      out.push_back('+');
    } else {
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, 3);
    }
    i = run + 1;
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

}  // namespace zolt::platform
