// Byte-string helpers with the semantics the rest of zolt relies on
// (ASCII white space, ASCII case mapping, splitting like a shell's fields).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolt::platform {

bool IsSpace(unsigned char c);
// The value of a hexadecimal digit, or -1.
int HexValue(unsigned char c);
// Two lower-case hexadecimal digits for each byte.
std::string HexEncode(std::string_view bytes);
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Whether a and b are equal once their ASCII letters are lower-cased.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether every byte of s is below 0x80.
bool IsASCII(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Splits at every occurrence of sep; n pieces for n-1 separators.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of white space; no empty pieces.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace zolt::platform
