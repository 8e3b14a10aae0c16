// A header set as the rest of zolt sees it: names compared without regard
// to case and stored in canonical form ("x-xss-protection" is kept as
// "X-Xss-Protection"), several values per name, insertion order kept so
// that what a backend or client receives is predictable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/header_key.h"

namespace zolt::http {

// The canonical spelling of a header name (platform/header_key.h).
using platform::CanonicalHeaderKey;

// The values of one header name, in order. Nearly every name has a single
// value, so the first is kept in place and only further ones are allocated:
// a message's header is built and rebuilt for every request.
class HeaderValues {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    reference operator*() const { return (*values_)[index_]; }
    pointer operator->() const { return &(*values_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    friend class HeaderValues;
    const_iterator(const HeaderValues* values, size_t index) : values_(values), index_(index) {}
    const HeaderValues* values_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string;
  using size_type = size_t;

  HeaderValues() = default;
  explicit HeaderValues(std::string first) : first_(std::move(first)), hasFirst_(true) {}

  size_t size() const { return hasFirst_ ? 1 + rest_.size() : 0; }
  bool empty() const { return !hasFirst_; }
  const std::string& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  const std::string& front() const { return first_; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  void push_back(std::string value) {
    if (hasFirst_) {
      rest_.push_back(std::move(value));
    } else {
      first_ = std::move(value);
      hasFirst_ = true;
    }
  }
  // Replaces every value by this one.
  void assign(std::string value) {
    first_ = std::move(value);
    hasFirst_ = true;
    rest_.clear();
  }

  friend bool operator==(const HeaderValues& a, const HeaderValues& b) {
    return a.hasFirst_ == b.hasFirst_ && a.first_ == b.first_ && a.rest_ == b.rest_;
  }
  friend bool operator==(const HeaderValues& a, const std::vector<std::string>& b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
  }

 private:
  std::string first_;
  std::vector<std::string> rest_;  // the values after the first
  bool hasFirst_ = false;
};

class Header {
 public:
  struct Entry {
    Entry() = default;
    // An entry with one value, made in its place.
    Entry(std::string_view canonicalName, std::string value)
        : name(canonicalName), values(std::move(value)) {}
    std::string name;  // canonical
    HeaderValues values;
  };

  Header() = default;
  // A copy gets the room a header grown from nothing has: the proxy adds
  // names to its copy of every request.
  Header(const Header& o) {
    if (!o.entries_.empty()) entries_.reserve(std::max(kTypicalEntries, o.entries_.size()));
    entries_ = o.entries_;
    names_ = o.names_;
  }
  Header(Header&&) = default;
  Header& operator=(const Header&) = default;
  Header& operator=(Header&&) = default;

  // The first value, or "" when the name is absent. The reference is valid
  // until the header is next changed.
  const std::string& Get(std::string_view name) const;
  // All values of the name; null when absent.
  const HeaderValues* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }

  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  // Adds one more value (one more header line).
  void Add(std::string_view name, std::string value);
  // Add for a name already in canonical form (a name the parser knows, a
  // literal): it is neither checked nor rewritten, and only an entry of
  // the very same bytes is its own.
  void AddCanonical(std::string_view canonicalName, std::string value);
  // Set and SetIfEmpty for a name already in canonical form, likewise.
  void SetCanonical(std::string_view canonicalName, std::string value);
  void SetIfEmptyCanonical(std::string_view canonicalName, std::string_view value);
  // Set, unless the name's first value is a non-empty one.
  void SetIfEmpty(std::string_view name, std::string_view value);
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

  // A new entry with one value, at the end, under the canonical name.
  void append(std::string_view name, std::string value);
  // The same for a name in canonical form already.
  void appendCanonical(std::string_view canonicalName, std::string value);
  // The entry of a name in canonical form; null when absent.
  Entry* findCanonical(std::string_view canonicalName);
  // The entry of a name in any case; null when absent.
  Entry* find(std::string_view name);
  const Entry* find(std::string_view name) const;

  // A bit per name that may have an entry (NameBit), so that looking up a
  // name the header lacks, which is what most lookups do, reads no entry.
  // Removals leave their bits: a bit set in vain only costs a search.
  static uint64_t NameBit(std::string_view name) {
    if (name.empty()) return 1;
    const unsigned first = static_cast<unsigned char>(name.front()) | 0x20;
    const unsigned last = static_cast<unsigned char>(name.back()) | 0x20;
    return uint64_t{1} << ((first * 7 + last + name.size() * 13) & 63);
  }
  bool mayHave(std::string_view name) const { return (names_ & NameBit(name)) != 0; }

  std::vector<Entry> entries_;
  uint64_t names_ = 0;
};

}  // namespace zolt::http
