#include "platform/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace zolt::platform {

namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

constexpr Entity kEntities[] = {
#include "platform/html_entity_table.inc"
};

// The longest legacy name that may stand without its ";".
constexpr size_t kLongestEntityWithoutSemicolon = 6;

// Numeric references 0x80-0x9F name Windows-1252 characters.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Reads the reference at the start of s (s[0] is '&'), appends its
// replacement and returns the number of bytes consumed.
size_t UnescapeEntity(std::string_view s, std::string& out) {
  size_t i = 1;
  if (s.size() <= 1) {
    out.push_back('&');
    return 1;
  }
  if (s[i] == '#') {
    if (s.size() <= 3) {  // "&#" and at least one more byte are needed
      out.push_back('&');
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    // The value wraps like a 32-bit signed number; anything out of range
    // ends as U+FFFD below.
    uint32_t x = 0;
    while (i < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[i++]);
      if (hex) {
        if (const int d = HexValue(c); d >= 0) {
          x = 16 * x + static_cast<uint32_t>(d);
          continue;
        }
      } else if (c >= '0' && c <= '9') {
        x = 10 * x + (c - '0');
        continue;
      }
      if (c != ';') --i;
      break;
    }
    if (i <= 3) {  // no digit read
      out.push_back('&');
      return 1;
    }
    const int32_t v = static_cast<int32_t>(x);
    char32_t r;
    if (v >= 0x80 && v <= 0x9F) {
      r = kWindows1252[v - 0x80];
    } else if (v <= 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      r = kRuneError;
    } else {
      r = static_cast<char32_t>(v);
    }
    AppendRune(out, r);
    return i;
  }

  // The longest run of letters and digits, with its ";" if one follows.
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (IsAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  const std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (auto v = LookupHTMLEntity(name)) {
      out.append(*v);
      return i;
    }
    const size_t maxLen = std::min(name.size() - 1, kLongestEntityWithoutSemicolon);
    for (size_t j = maxLen; j > 1; --j) {
      if (auto v = LookupHTMLEntity(name.substr(0, j))) {
        out.append(*v);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::optional<std::string_view> LookupHTMLEntity(std::string_view name) {
  const auto* it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                                    [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return std::nullopt;
  return it->value;
}

std::string UnescapeHTML(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  out.reserve(s.size());
  for (size_t i = amp; i < s.size();) {
    if (s[i] == '&') {
      i += UnescapeEntity(s.substr(i), out);
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string EscapeHTML(std::string_view s, bool escapeCR) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\r':
        if (escapeCR) {
          out += "&#13;";
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace zolt::platform
