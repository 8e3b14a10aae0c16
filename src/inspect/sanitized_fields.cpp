/*
 * Joins the sanitizer's pairs in map order, one space between them; without pairs the text is
 * "map[]".
 */
#include "inspect/sanitized_fields.h"

namespace zolt {

std::string FormSanitizerFields::FieldValuesText() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : sanitizer_->Values) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

}  // namespace zolt
