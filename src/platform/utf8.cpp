/*
 * Converts between UTF-8 bytes and code points and builds validation and field splitting on that.
 * ValidUTF8 and FieldsUnicode step through the text by the width DecodeRune reports, which is at
 * least 1 even for bad input, so their loops end. The fields are views into the input and must not
 * outlive it.
 */
#include "platform/utf8.h"

namespace zolt::platform {

char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  *width = 1;
  if (c0 < 0x80) return c0;
  // The second byte's range depends on the first byte: this rules out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t n;
  char32_t r;
  // C0 and C1 could only start overlong forms, so they fall through to the error, as do stray
  // continuation bytes and F5 to FF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    // E0 followed by less than A0 would encode a value below 0x800; ED followed by more than 9F
    // would encode a surrogate.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  // Must come before the reads of the later bytes, which would otherwise run past the end of s. On
  // failure the width stays 1, so the next byte is decoded afresh.
  if (left < n) return kRuneError;
  if (b(1) < lo || b(1) > hi) return kRuneError;
  // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(k) & 0x3F);
  }
  *width = n;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string_view> FieldsUnicode(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t r = DecodeRune(s, i, &w);
    const bool space = IsSpaceRune(r);
    if (space && inField) {
      out.push_back(s.substr(start, i - start));
      inField = false;
    } else if (!space && !inField) {
      start = i;
      inField = true;
    }
    i += w;
  }
  // A field that runs to the end of s has no white space behind it to close it.
  if (inField) out.push_back(s.substr(start));
  return out;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // the common case, without decoding
      ++i;
      continue;
    }
    size_t w;
    // A genuine U+FFFD in the text (EF BF BD) decodes to the same value but with width 3, so only
    // width 1 marks an error.
    if (DecodeRune(s, i, &w) == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

}  // namespace zolt::platform
