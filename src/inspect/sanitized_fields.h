// The form sanitizer as an attack record shows it: changed names and all
// values in their printed map form.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "report/attack.h"
#include "sanitize/form_sanitizer.h"

namespace zolt {

class FormSanitizerFields : public SanitizedFields {
 public:
  explicit FormSanitizerFields(std::shared_ptr<const FormSanitizer> sanitizer)
      : sanitizer_(std::move(sanitizer)) {}
  std::vector<std::string> ChangedFields() const override { return sanitizer_->Changed; }
  // "map[name:value ...]", names in sorted order.
  std::string FieldValuesText() const override;

 private:
  std::shared_ptr<const FormSanitizer> sanitizer_;
};

}  // namespace zolt
