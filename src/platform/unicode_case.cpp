#include "platform/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include "platform/strings.h"
#include "platform/utf8.h"

namespace zolt::platform {

namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode simple case mappings.
// Created once and never freed; without it only ASCII letters are mapped.
locale_t CaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <bool Upper>
std::string MapCase(std::string_view s) {
  if (IsASCII(s)) return Upper ? ToUpperASCII(s) : ToLowerASCII(s);
  const locale_t loc = CaseLocale();
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    // An ASCII byte is a character of its own, mapped in place.
    if (const unsigned char c = static_cast<unsigned char>(s[i]); c < 0x80) {
      char m = static_cast<char>(c);
      if (Upper && c >= 'a' && c <= 'z') m = static_cast<char>(c - ('a' - 'A'));
      if (!Upper && c >= 'A' && c <= 'Z') m = static_cast<char>(c + ('a' - 'A'));
      out.push_back(m);
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    i += w;
    if (loc != static_cast<locale_t>(0) && r != kRuneError) {
      const wint_t m =
          Upper ? towupper_l(static_cast<wint_t>(r), loc) : towlower_l(static_cast<wint_t>(r), loc);
      r = static_cast<char32_t>(m);
    }
    AppendRune(out, r);
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) {
  return MapCase<true>(s);
}
std::string ToLower(std::string_view s) {
  return MapCase<false>(s);
}

}  // namespace zolt::platform
