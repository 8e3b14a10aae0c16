#include "http/header.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zolt::http {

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

bool IsTokenChar(unsigned char c) {
  return kByteKind[c] != kNotToken;
}

// Each dash-separated word capitalised, the rest lower case, tokens only.
bool IsCanonical(std::string_view name) {
  uint8_t wrongCase = kLower;  // at the start of a word a lower-case letter is wrong
  for (unsigned char c : name) {
    const uint8_t kind = kByteKind[c];
    if (kind == kNotToken || kind == wrongCase) return false;
    wrongCase = c == '-' ? kLower : kUpper;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (IsCanonical(name)) return std::string(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Entry* Header::find(std::string_view canonical) {
  for (auto& e : entries_) {
    if (e.name == canonical) return &e;
  }
  return nullptr;
}

const Header::Entry* Header::find(std::string_view canonical) const {
  for (const auto& e : entries_) {
    if (e.name == canonical) return &e;
  }
  return nullptr;
}

void Header::append(std::string canonical, std::string value) {
  if (entries_.empty()) entries_.reserve(kTypicalEntries);
  entries_.push_back(Entry{std::move(canonical), HeaderValues(std::move(value))});
}

const std::string& Header::Get(std::string_view name) const {
  static const std::string kNone;
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : kNone;
}

const HeaderValues* Header::Values(std::string_view name) const {
  const Entry* e = IsCanonical(name) ? find(name) : find(CanonicalHeaderKey(name));
  return e ? &e->values : nullptr;
}

void Header::Set(std::string_view name, std::string value) {
  const bool canonical = IsCanonical(name);
  std::string key = canonical ? std::string() : CanonicalHeaderKey(name);
  if (Entry* e = find(canonical ? name : std::string_view(key))) {
    e->values.assign(std::move(value));
    return;
  }
  append(canonical ? std::string(name) : std::move(key), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  const bool canonical = IsCanonical(name);
  std::string key = canonical ? std::string() : CanonicalHeaderKey(name);
  if (Entry* e = find(canonical ? name : std::string_view(key))) {
    e->values.push_back(std::move(value));
    return;
  }
  append(canonical ? std::string(name) : std::move(key), std::move(value));
}

void Header::Del(std::string_view name) {
  const bool canonical = IsCanonical(name);
  std::string key = canonical ? std::string() : CanonicalHeaderKey(name);
  const std::string_view k = canonical ? name : std::string_view(key);
  if (!find(k)) return;
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == k; }),
      entries_.end());
}

}  // namespace zolt::http
