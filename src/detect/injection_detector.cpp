#include "detect/injection_detector.h"

#include <fmt/core.h>

namespace zolt {

std::string InjectionDetector::String(std::string_view name) const {
  return fmt::format("[{}] +{:3d}p [ {} ] Injection with [{}]", name, Score, Scope, Sample);
}

std::shared_ptr<InjectionDetector> NewInjectionDetector(std::string value) {
  return std::make_shared<InjectionDetector>(std::move(value));
}

std::shared_ptr<InjectionDetector> newDetector(std::string scope, std::string value,
                                               int64_t score, std::string sample) {
  auto d = std::make_shared<InjectionDetector>(std::move(value));
  d->Scope = std::move(scope);
  d->Score = score;
  d->Sample = std::move(sample);
  return d;
}

}  // namespace zolt
