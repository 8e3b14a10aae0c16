#include "platform/header_key.h"

#include <array>
#include <cstdint>

namespace zolt::platform {

namespace {

// The kind of every byte in a header name, as a table: names are checked
// on every lookup. Token characters are those of RFC 9110.
enum : uint8_t { kNotToken = 0, kLower, kUpper, kOtherToken };
constexpr auto kByteKind = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kOtherToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = kOtherToken;
  return t;
}();

// What IsCanonical walks through: at the start of a word (0), inside one
// (1), or past a byte that breaks the form (kBroken). One lookup per byte.
constexpr uint8_t kBroken = 2;
constexpr auto kCanonicalStep = [] {
  std::array<std::array<uint8_t, 256>, 2> t{};
  for (int state = 0; state < 2; ++state) {
    const uint8_t wrongCase = state == 0 ? kLower : kUpper;
    for (int c = 0; c < 256; ++c) {
      const uint8_t kind = kByteKind[c];
      t[state][c] = kind == kNotToken || kind == wrongCase ? kBroken : c == '-' ? 0 : 1;
    }
  }
  return t;
}();

}  // namespace

bool IsCanonicalHeaderKey(std::string_view name) {
  uint8_t state = 0;
  for (unsigned char c : name) {
    state = kCanonicalStep[state][c];
    if (state == kBroken) return false;
  }
  return true;
}

bool ValidHeaderKey(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (kByteKind[c] == kNotToken) return false;
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  if (IsCanonicalHeaderKey(key)) return std::string(key);
  for (unsigned char c : key)
    if (kByteKind[c] == kNotToken) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace zolt::platform
