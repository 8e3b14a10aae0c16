// UTF-8 decoding and encoding with the conventions zolt's text handling
// relies on: an invalid byte decodes as U+FFFD of width 1, and white space
// is the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::platform {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at s[i]; *width gets its length in bytes (1 for an
// invalid or truncated sequence, which yields kRuneError). s[i] must exist.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);

// Whether s is well-formed UTF-8 throughout.
bool ValidUTF8(std::string_view s);

// Appends r in UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool IsSpaceRune(char32_t r);

// Splits s on runs of Unicode white space; no empty pieces. Pieces keep
// their bytes as they were (invalid sequences included).
std::vector<std::string_view> FieldsUnicode(std::string_view s);

}  // namespace zolt::platform
