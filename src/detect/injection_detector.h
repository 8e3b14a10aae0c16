// The injection detector for one inspected text. The same record also
// serves as a plain finding (scope, value, score, sample) for checks that
// find something without searching samples.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace zolt {

class InjectionDetector {
 public:
  std::string Value;   // the inspected text; never changed by a scan
  int64_t Score = 0;   // score of the last scan
  std::string Scope;   // sample set of the last accepted match, or a finding kind
  std::string Sample;  // sample of the last accepted match, or a short description

  InjectionDetector() = default;
  explicit InjectionDetector(std::string value) : Value(std::move(value)) {}

  // "[%s] +%3dp [ %s ] Injection with [%s]" with name, Score, Scope, Sample.
  std::string String(std::string_view name) const;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }

 private:
  mutable std::shared_mutex mu_;
};

// A detector for value with nothing found yet.
std::shared_ptr<InjectionDetector> NewInjectionDetector(std::string value);

// A finding filled in directly; no scan is ever run on it.
std::shared_ptr<InjectionDetector> newDetector(std::string scope, std::string value,
                                               int64_t score, std::string sample);

}  // namespace zolt
