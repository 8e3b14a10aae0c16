// The form sanitizer: cleans name and value pairs of queries and form
// bodies by rules chosen by the field's name. A rule cuts the value to a
// length and removes a class of characters; then name and value go through
// the HTML sanitizer. Nothing is ever blocked here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cookies.h"
#include "platform/url_values.h"

namespace re2 {
class RE2;
}

namespace zolt {

class FormSanitizer {
 public:
  // A name to value map (taken whole), a parsed query (first value of each
  // name) or cookies (a later one replaces an earlier one of the same name).
  using InputKind = std::variant<std::monostate, std::map<std::string, std::string>,
                                 platform::URLValues, std::vector<platform::Cookie>>;

  InputKind Input;
  std::map<std::string, std::string> Values;
  std::vector<std::string> Changed;  // sanitised names, in processing order

  struct Rule {
    std::string_view Expression;  // "" when no rule applies
    int64_t MaxLength = 0;        // 0 for none
    const re2::RE2* compiled = nullptr;
    // Which ASCII bytes the expression matches; set with compiled.
    const std::array<bool, 128>* asciiClass = nullptr;
  };
  struct Sanitized {
    std::string name;
    std::string value;
    bool changed = false;
  };

  // Replaces Values by the sanitised pairs and fills Changed. A pair named
  // exactly "id" is kept as it is.
  void Sanitize();
  Sanitized SanitizeOne(std::string_view name, std::string_view value) const;
  // One pair as Sanitize treats it: its value query-unescaped first, "id"
  // kept as it is.
  Sanitized SanitizePair(std::string_view name, std::string_view value) const;
  // Whether Sanitize would change the pair (list it in Changed).
  static bool Changes(std::string_view name, std::string_view value);
  // The rule for a cleaned field name.
  static Rule PatternByField(std::string_view name);
  // The name lower-cased, keeping only "a" to "z".
  static std::string CleanParamName(std::string_view name);
  // Values as one-value lists, ready for query encoding.
  platform::URLValues ToURLValues() const;

  // Whether name is one whose values are secrets: the fields the
  // quote-removing rule is written for (passwords and the like).
  static bool IsSecretField(std::string_view name);
  // A copy fit for logging and for keeping in attack records: the values of
  // secret fields and of csrfField replaced by "***", and no input.
  std::shared_ptr<FormSanitizer> MaskedForReport(std::string_view csrfField) const;
};

// A sanitizer holding the pairs of input, already sanitised.
std::shared_ptr<FormSanitizer> NewFormSanitizer(FormSanitizer::InputKind input = {});

}  // namespace zolt
