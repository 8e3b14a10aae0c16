// JSON values (RFC 8259): what the ACME protocol sends and receives. Objects
// keep their members in the order given, which a caller that needs a
// canonical form (a key thumbprint) relies on when it builds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(double d) : v_(d) {}
  Json(int i) : v_(static_cast<double>(i)) {}
  Json(int64_t i) : v_(static_cast<double>(i)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<double>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }

  // The value, or the empty/zero value when the kind differs, so that a
  // missing or mistyped field reads as absent.
  bool boolean() const;
  double number() const;
  const std::string& str() const;
  const Array& items() const;
  const Object& members() const;

  // The first member named key; null when absent or not an object.
  const Json* find(std::string_view key) const;
  // The string member key, or "" when absent or not a string.
  const std::string& get(std::string_view key) const;

  // Compact text: no white space, members in their stored order.
  std::string dump() const;

 private:
  void dumpTo(std::string& out) const;
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

// The whole of text must be one value (white space around it allowed).
// Nesting deeper than maxDepth fails instead of exhausting the stack.
Result<Json> ParseJson(std::string_view text, size_t maxDepth = 64);

// text as a JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

}  // namespace zolt::platform
