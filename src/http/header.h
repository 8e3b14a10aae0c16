// A header set as the rest of zolt sees it: names compared without regard
// to case and stored in canonical form ("x-xss-protection" is kept as
// "X-Xss-Protection"), several values per name, insertion order kept so
// that what a backend or client receives is predictable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolt::http {

// Each dash-separated word with its first letter upper-case and the rest
// lower-case. A name holding a blank or a character that is not a token
// character is returned unchanged (it is not a header name we may rewrite).
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  struct Entry {
    std::string name;  // canonical
    std::vector<std::string> values;
  };

  // The first value, or "" when the name is absent. The reference is valid
  // until the header is next changed.
  const std::string& Get(std::string_view name) const;
  // All values of the name; null when absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }

  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  // Adds one more value (one more header line).
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Removes every entry (a canonical name and its values) that pred accepts.
  template <class Pred>
  void DelIf(Pred pred) {
    std::erase_if(entries_, pred);
  }

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  // Room made at the first entry: requests and responses of browsers and
  // common servers have fewer names, so the entries are not moved as they grow.
  static constexpr size_t kTypicalEntries = 16;

  // A new entry with one value, at the end.
  void append(std::string canonical, std::string value);
  Entry* find(std::string_view canonical);
  const Entry* find(std::string_view canonical) const;

  std::vector<Entry> entries_;
};

}  // namespace zolt::http
