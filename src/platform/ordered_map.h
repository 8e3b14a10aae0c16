// A small map that keeps its keys in insertion order. Configuration maps are
// short, and keeping the file's order makes reports and listener order
// predictable for operators.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zolt::platform {

template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(const std::string& key) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const value_type& p) { return p.first == key; });
  }
  const_iterator find(const std::string& key) const {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const value_type& p) { return p.first == key; });
  }
  bool contains(const std::string& key) const { return find(key) != items_.end(); }

  // Returns the value for key, inserting a default one at the end if absent.
  V& operator[](const std::string& key) {
    auto it = find(key);
    if (it != items_.end()) return it->second;
    items_.emplace_back(key, V{});
    return items_.back().second;
  }

  // Sets key to value; an existing key keeps its position.
  void set(const std::string& key, V value) { (*this)[key] = std::move(value); }

  const V* get(const std::string& key) const {
    auto it = find(key);
    return it == items_.end() ? nullptr : &it->second;
  }

  bool erase(const std::string& key) {
    auto it = find(key);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  std::vector<value_type> items_;
};

}  // namespace zolt::platform
