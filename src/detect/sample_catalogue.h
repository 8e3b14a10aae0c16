// The merged sample catalogue that the injection detector searches: named
// sets of lower-case samples, the exception list cut out of every text
// before a search, and a search index over all samples. A catalogue is
// immutable once built; a configuration load builds a new one and publishes
// it, and each search works on the snapshot it loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/balanced_context.h"
#include "detect/builtin_samples.h"
#include "detect/sample_index.h"

namespace zolt {

inline constexpr std::string_view kSimpleSet = "SIMPLE";

// How much evidence a sample needs before it counts. kStrict accepts every
// occurrence the word-boundary rule lets through; kBalanced also asks that
// the text around it reads as code (see balanced_context.h).
enum class DetectionProfile { kStrict, kBalanced };

class SampleCatalogue {
 public:
  // Where one distinct sample text sits: set number and position in that
  // set, in the order the sets and their samples are visited.
  struct Place {
    uint32_t set;
    uint32_t sample;
  };

  SampleCatalogue(std::vector<SampleSet> sets, std::vector<std::string> exceptions,
                  DetectionProfile profile = DetectionProfile::kStrict);

  // In the order they were merged, which is the order searches visit them.
  const std::vector<SampleSet>& Sets() const { return sets_; }
  const SampleSet* Find(std::string_view name) const;
  const std::vector<std::string>& Exceptions() const { return exceptions_; }
  // Samples over all sets; a text held by two sets counts twice.
  size_t SampleCount() const;

  // The index reports distinct sample texts ("literals") by number.
  const SampleIndex& Index() const { return *index_; }
  size_t LiteralCount() const { return literals_.size(); }
  std::string_view Literal(uint32_t id) const { return literals_[id]; }
  std::span<const Place> Places(uint32_t id) const {
    return {places_.data() + placeStart_[id], places_.data() + placeStart_[id + 1]};
  }
  // The set number of "SIMPLE", or -1.
  int SimpleSet() const { return simpleSet_; }
  DetectionProfile Profile() const { return profile_; }
  // What the balanced profile asks of a literal; kNone under kStrict.
  Evidence EvidenceFor(uint32_t id) const {
    return evidence_.empty() ? Evidence::kNone : evidence_[id];
  }

 private:
  std::vector<SampleSet> sets_;
  std::vector<std::string> exceptions_;
  std::vector<std::string_view> literals_;  // views into sets_
  std::vector<uint32_t> placeStart_;        // literal id -> first entry in places_
  std::vector<Place> places_;
  int simpleSet_ = -1;
  DetectionProfile profile_;
  std::vector<Evidence> evidence_;  // per literal; empty under kStrict
  std::optional<SampleIndex> index_;
};

// The five configuration lists the merge reads.
struct SampleConfig {
  std::vector<std::string> SimpleAdd{};
  std::vector<std::string> SimpleRemove{};
  std::vector<std::string> Add{};
  std::vector<std::string> Remove{};
  std::vector<std::string> Exceptions{};
  DetectionProfile Profile = DetectionProfile::kStrict;
};

// The list lower-cased, every text after its first occurrence dropped.
std::vector<std::string> normalizeSamples(const std::vector<std::string>& list);

// a followed by b, without empty texts and without texts that exclude holds.
std::vector<std::string> MergeSlices(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b,
                                     const std::vector<std::string>& exclude);

// The command samples (";cmd") multiplied into the forms a shell accepts
// them in; in no particular order.
std::vector<std::string> ExpandCLISamples(const std::vector<std::string>& samples);

// The function-call samples ("name(") multiplied into the forms a script
// may call them in; in no particular order.
std::vector<std::string> ExpandHTMLSamples(const std::vector<std::string>& samples);

// Builds the merged catalogue from the built-in sets and lists. Extends
// lists.SimpleRemove and lists.Remove by the exception list, as the
// configuration record keeps them.
std::shared_ptr<const SampleCatalogue> MergeSamples(SampleConfig& lists);

// The published catalogue; an empty one until the first publication.
std::shared_ptr<const SampleCatalogue> CurrentCatalogue();
void PublishCatalogue(std::shared_ptr<const SampleCatalogue> catalogue);
// The published catalogue as the calling thread last took it, taken again
// only once a newer one has been published: a scan costs no lock and no
// reference count shared with the other threads. Valid until the thread's
// next call; a thread that stops scanning keeps the catalogue it had.
const std::shared_ptr<const SampleCatalogue>& ThreadCatalogue();

}  // namespace zolt
