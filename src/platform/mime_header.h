// MIME headers (multipart part headers): canonical keys, several values per
// key, keys kept in first-appearance order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/header_key.h"
#include "platform/ordered_map.h"

namespace zolt::platform {

class MIMEHeader {
 public:
  // The first value of key (canonicalised), or "".
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  const OrderedMap<std::vector<std::string>>& entries() const { return entries_; }

 private:
  OrderedMap<std::vector<std::string>> entries_;
};

}  // namespace zolt::platform
