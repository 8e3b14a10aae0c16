// Name and value lists of a URL query or a URL-encoded form. Names keep the
// order of their first appearance, so what is visited "in no fixed order"
// is at least the same from run to run; lookups are hashed once there are
// more than a few names, because a hostile form may hold hundreds of
// thousands of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {

class URLValues {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;
  using const_iterator = std::vector<Entry>::const_iterator;

  void Add(std::string name, std::string value);
  // Replaces every value of name.
  void Set(std::string name, std::vector<std::string> values);
  // The values of name, or null when it is absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  // The first value of name, or "".
  std::string Get(std::string_view name) const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // "name=value" pairs, names sorted bytewise, the values of one name in
  // their order, both sides query-escaped, joined by "&".
  std::string Encode() const;

  friend bool operator==(const URLValues& a, const URLValues& b) {
    return a.entries_ == b.entries_;
  }

 private:
  // Up to this many names are looked up one by one, without an index.
  static constexpr size_t kUnindexed = 16;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  // The entry of name in self (const or not); null when absent.
  template <class Self>
  static auto* find(Self& self, std::string_view name);
  void append(std::string name, std::vector<std::string> values);

  std::vector<Entry> entries_;
  // Name to entry, filled once there are more than kUnindexed names.
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

// Splits query into pairs at every "&" and ";", each pair into name and
// value at its first "="; both are query-unescaped. Empty pairs are skipped;
// a pair whose name or value fails to unescape is left out, and the first
// such failure is stored in *firstError (when given).
URLValues ParseQuery(std::string_view query, std::optional<Error>* firstError = nullptr);

}  // namespace zolt::platform
