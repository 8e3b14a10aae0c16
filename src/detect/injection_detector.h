// The injection detector for one inspected text. The same record also
// serves as a plain finding (scope, value, score, sample) for checks that
// find something without searching samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

class SampleCatalogue;

class InjectionDetector {
 public:
  std::string Value;   // the inspected text; never changed by a scan
  int64_t Score = 0;   // score of the last scan
  std::string Scope;   // sample set of the last accepted match, or a finding kind
  std::string Sample;  // sample of the last accepted match, or a short description

  InjectionDetector() = default;
  explicit InjectionDetector(std::string value) : Value(std::move(value)) {}

  // True when Value carries a sample of the catalogue in one of its decoded
  // or normalised forms, or does not settle within five decoding passes.
  // includeSimple says whether the set "SIMPLE" takes part.
  bool IsInjection(bool includeSimple);
  // The same, with the samples in ignored (as Sample shows them) counting
  // as no match: another sample in Value is still found.
  bool IsInjection(bool includeSimple, const std::vector<std::string>& ignored);

  // Every accepted occurrence of a sample in text, in catalogue order (a
  // sample found three times is listed three times); with firstOnly, just
  // the first. Records the last accepted match in Scope and Sample.
  std::vector<std::string> MatchedInjections(std::string_view text, bool includeSimple,
                                             bool firstOnly);

  // The number of matches plus, for each, its length and its number of
  // non-overlapping occurrences in text. Also stored in Score.
  int64_t ScoreByInjections(std::string_view text, const std::vector<std::string>& matches);

  // "[%s] +%3dp [ %s ] Injection with [%s]" with name, Score, Scope, Sample.
  std::string String(std::string_view name) const;

  // Searches use this catalogue instead of the published one.
  void SetCatalogue(std::shared_ptr<const SampleCatalogue> catalogue);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }

  // The read side as a plain lockable object.
  class ReadLocker {
   public:
    void lock() { mu_->lock_shared(); }
    void unlock() { mu_->unlock_shared(); }

   private:
    friend class InjectionDetector;
    explicit ReadLocker(std::shared_mutex* mu) : mu_(mu) {}
    std::shared_mutex* mu_;
  };
  ReadLocker RLocker() { return ReadLocker(&mu_); }

  // The distinct forms of Value that a scan searches, in search order, and
  // whether Value settled within the decoding passes. A value that no
  // decoding step can change except for its case takes a shortcut with the
  // same outcome; shortcut false runs the passes for every value.
  struct Variants {
    std::vector<std::string> forms;
    bool settled = false;
    std::string last;  // the last decoded form when it did not settle
  };
  static Variants variants(std::string_view value, bool shortcut = true);

  // The distinct lower-cased texts that a scan of value searches, in
  // order: its forms lower-cased, each text once. forms is empty, and last
  // the last decoded form, when value does not settle. A plain value
  // without commas and quotes has at most three, made without its forms;
  // shortcut false makes them from the forms of every value.
  static Variants searchTexts(std::string_view value, bool shortcut = true);

 private:
  // The catalogue to scan with: the pinned one (held in keep), else the
  // published one as this thread last took it.
  const SampleCatalogue& catalogue(std::shared_ptr<const SampleCatalogue>& keep) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const SampleCatalogue> pinned_;
  // Whether SetCatalogue was ever called: a detector without a catalogue of
  // its own (nearly all) scans without taking the lock.
  std::atomic<bool> hasPinned_{false};
};

// A detector for value with nothing found yet.
std::shared_ptr<InjectionDetector> NewInjectionDetector(std::string value);

// A finding filled in directly; no scan is ever run on it.
std::shared_ptr<InjectionDetector> newDetector(std::string scope, std::string value, int64_t score,
                                               std::string sample);

}  // namespace zolt
