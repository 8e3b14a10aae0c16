/*
 * Reads YAML nodes into typed values, each reader filling out and returning a Status. A null node
 * gives the zero or empty value, and a node of the wrong kind an error with its line. The readers
 * build on each other: OptionalBool on Bool, Duration on Int64, the list and map readers on Text.
 * A scalar reader that fails leaves out as it was, while a list or map reader clears it first and
 * can leave it partly filled.
 */
#include "config/yaml_decode.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "platform/strings.h"

namespace zolt::yamldecode {

using platform::Fail;
using platform::Status;

namespace {

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Null: return "!!null";
    // Every scalar is named a string, whatever it looks like, since only the node type is asked:
    // 12 is "!!str" too.
    default: return "!!str";
  }
}

tl::unexpected<platform::Error> Mismatch(const YAML::Node& n, const char* into) {
  std::string shown;
  if (n.IsScalar()) {
    shown = n.Scalar();
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    shown = " `" + shown + "`";
  }
  return Fail(fmt::format("yaml: line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1,
                          KindName(n), shown, into));
}

}  // namespace

Status Text(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar()) return Mismatch(n, "string");
  out = n.Scalar();
  return {};
}

Status Bool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) {
    out = false;
    return {};
  }
  if (!n.IsScalar()) return Mismatch(n, "bool");
  bool v = false;
  if (!YAML::convert<bool>::decode(n, v)) return Mismatch(n, "bool");
  out = v;
  return {};
}

Status OptionalBool(const YAML::Node& n, std::optional<bool>& out) {
  if (n.IsNull()) {
    // Present without a value: the key is there, its value the zero value.
    out = false;
    return {};
  }
  bool v = false;
  if (auto st = Bool(n, v); !st) return st;
  out = v;
  return {};
}

Status Int64(const YAML::Node& n, int64_t& out) {
  if (n.IsNull()) {
    out = 0;
    return {};
  }
  if (!n.IsScalar()) return Mismatch(n, "int64");
  const std::string& s = n.Scalar();
  // Decimal, with an optional sign, and the 0x / 0o forms YAML allows.
  std::string digits = s;
  int base = 10;
  bool neg = false;
  // The sign comes off before the prefix is looked for: "-0x1F" leaves "1F" in base 16 and gives
  // -31.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  // A leading zero alone does not change the base: "010" is 10, and "0o10" is 8.
  if (platform::HasPrefix(digits, "0x")) {
    base = 16;
    digits.erase(0, 2);
  } else if (platform::HasPrefix(digits, "0o")) {
    base = 8;
    digits.erase(0, 2);
  }
  if (digits.empty()) return Mismatch(n, "int64");
  // Checked here because strtoll by itself would accept leading spaces, another sign or a second
  // 0x.
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return Mismatch(n, "int64");
  }
  // strtoll sets errno only on failure, so an old ERANGE would be taken for its own.
  errno = 0;
  // The sign goes back on before the conversion, so that the smallest int64 fits; negating its
  // digits afterwards would be out of range.
  std::string signedDigits = (neg ? "-" : "") + digits;
  char* end = nullptr;
  long long v = std::strtoll(signedDigits.c_str(), &end, base);
  if (errno == ERANGE || end == nullptr || *end != '\0') return Mismatch(n, "int64");
  out = v;
  return {};
}

namespace {

// The longest duration accepted: anything longer is a typo, and the sum of
// the pairs stays far from overflowing.
constexpr int64_t kMaxDurationMillis = 366LL * 24 * 3600 * 1000;

// Milliseconds of one unit, or 0 for an unknown one.
int64_t UnitMillis(std::string_view unit) {
  if (unit == "ms") return 1;
  if (unit == "s") return 1000;
  if (unit == "m") return 60 * 1000;
  if (unit == "h") return 3600 * 1000;
  return 0;
}

// Parses "1m30s" and the like into milliseconds; false when malformed or
// too long. A fraction of a millisecond is dropped.
bool ParseDurationText(std::string_view s, int64_t& millis) {
  if (s.empty()) return false;
  // Adds up pairs of number and unit: "1m30s" is 1 * 60000 + 30 * 1000 = 90000. The pairs may come
  // in any order or repeat.
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    size_t intEnd = i;
    // Without a digit after a point fracStart equals i, so "s" and "." both fail the digit test
    // below, while ".5s" and "1.s" pass.
    size_t fracStart = i;
    if (i < s.size() && s[i] == '.') {
      fracStart = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    // At least one digit, before or after the point.
    if (intEnd == start && i == fracStart) return false;
    // Long runs of digits would only be past the limit anyway.
    if (i - start > 18) return false;
    double number = std::strtod(std::string(s.substr(start, i - start)).c_str(), nullptr);
    size_t unitStart = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    int64_t unit = UnitMillis(s.substr(unitStart, i - unitStart));
    // A number without a unit ends here too, as the empty unit gives 0: "1m30" is refused.
    if (unit == 0) return false;
    total += number * static_cast<double>(unit);
    if (total > static_cast<double>(kMaxDurationMillis)) return false;
  }
  millis = static_cast<int64_t>(total);
  return true;
}

}  // namespace

Status Duration(const YAML::Node& n, std::chrono::milliseconds& out) {
  if (n.IsNull()) {
    out = std::chrono::milliseconds(0);
    return {};
  }
  if (!n.IsScalar()) return Mismatch(n, "duration");
  const std::string& s = n.Scalar();
  // Has to come before Int64, which would accept "-5" as a number of seconds.
  if (!s.empty() && s[0] == '-') {
    return Fail(fmt::format("yaml: line {}: negative duration `{}`", n.Mark().line + 1, s));
  }
  // A bare number is seconds.
  int64_t seconds = 0;
  // A failure here is not final: "1m30s" is no integer and goes on to ParseDurationText. The limit
  // is checked in seconds, 31622400, before the change to milliseconds can overflow.
  if (Int64(n, seconds)) {
    if (seconds > kMaxDurationMillis / 1000) return Mismatch(n, "duration");
    out = std::chrono::seconds(seconds);
    return {};
  }
  std::string_view text = s;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t millis = 0;
  if (!ParseDurationText(text, millis)) return Mismatch(n, "duration");
  out = std::chrono::milliseconds(millis);
  return {};
}

Status TextList(const YAML::Node& n, std::vector<std::string>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Mismatch(n, "[]string");
  for (const auto& item : n) {
    std::string s;
    // A null item becomes "" and keeps its place; a nested list or map fails.
    if (auto st = Text(item, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

Status TextMap(const YAML::Node& n, platform::OrderedMap<std::string>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsMap()) return Mismatch(n, "map[string]string");
  for (const auto& kv : n) {
    std::string key, value;
    if (auto st = Text(kv.first, key); !st) return st;
    if (auto st = Text(kv.second, value); !st) return st;
    out.set(key, std::move(value));
  }
  return {};
}

Status TextListMap(const YAML::Node& n, platform::OrderedMap<std::vector<std::string>>& out) {
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsMap()) return Mismatch(n, "map[string][]string");
  for (const auto& kv : n) {
    std::string key;
    std::vector<std::string> value;
    if (auto st = Text(kv.first, key); !st) return st;
    // A null value keeps the key with an empty list; a single text in place of a list is an error.
    if (auto st = TextList(kv.second, value); !st) return st;
    out.set(key, std::move(value));
  }
  return {};
}

}  // namespace zolt::yamldecode
