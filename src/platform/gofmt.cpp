/*
 * Builds message text from values, keeping no state between calls. Quote walks the bytes: ASCII
 * goes through a switch, and anything from 0x80 up goes through DecodeRune and IsPrintableRune,
 * which decide between copying and escaping. FormatDuration takes the magnitude in nanoseconds,
 * picks units by size, leaves the decimals to FormatFraction and puts the sign back last.
 */
#include "platform/gofmt.h"

#include <algorithm>
#include <cstdio>

namespace zolt::platform {

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatMap(const OrderedMap<std::string>& m) {
  // A sorted copy, so that equal entries give the same text whatever order the map holds them in.
  std::vector<std::pair<std::string, std::string>> items(m.begin(), m.end());
  std::sort(items.begin(), items.end());
  std::string out = "map[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i].first;
    out += ':';
    out += items[i].second;
  }
  out += ']';
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or length 0 for an invalid sequence.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  // Tests the length before touching the byte, so a sequence cut off by the end of the text is
  // invalid and nothing past it is read.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return {c, 1};
  // Lead bytes 0xC0 and 0xC1 are excluded, as they could only encode values below 0x80 in overlong
  // form. 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1Fu) << 6) | (b(1) & 0x3Fu), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // Refuses overlong forms, such as 0xE0 0x80 0x80 (r = 0), and the UTF-16 surrogates, which
    // UTF-8 does not allow.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                 (b(3) & 0x3Fu);
    // A lead byte of 0xF4 can pass the last code point: 0xF4 0x90 0x80 0x80 gives 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

// Characters that are shown as escapes although they are valid: C1 controls,
// separators and format characters that would make a message ambiguous.
bool IsPrintableRune(uint32_t r) {
  if (r < 0xA0) return false;  // C1 controls (ASCII handled by the caller)
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask ignores the plane and the lowest bit, so this catches the last two code points of
  // every plane: 0xFFFE, 0xFFFF, 0x1FFFE and so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // Only one byte is consumed, so decoding starts afresh at the next: 0xC3 followed by "A" comes
    // out as \xc3A, with the "A" kept.
    if (n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (IsPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", r);
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", r);
      out += buf;
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped, as the
// duration format needs ("1.5", "59.5", "2").
std::string FormatFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Puts back the leading zeros that to_string loses: v = 1050000 with prec 6 has frac 50000,
    // padded to "050000" and then trimmed to "05", which gives "1.05".
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work on the magnitude as unsigned so that the minimum value is exact.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFraction(u, 3) + "\xC2\xB5s";  // µs
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // The seconds within the minute and the remainder form one nanosecond count: 61.5 s gives
    // 1500000000, hence "1.5s", before "1m" is put in front.
    std::string s = FormatFraction(secs % 60 * 1000000000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      // Hours are the largest unit and smaller zero units stay, so two days read "48h0m0s".
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace zolt::platform
