// Runs the detector's decoders and search on arbitrary input, and checks the
// indexed search against a plain sample-by-sample search of the same text,
// and the shortcut for plain values against the decoding passes.
// Over the full default catalogue, the balanced profile's evidence checks
// run on arbitrary text too, and what it blocks the strict profile blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "detect/injection_detector.h"
#include "detect/reference_search.h"
#include "detect/sample_catalogue.h"
#include "platform/color.h"

namespace {

using namespace zolt;

std::shared_ptr<const SampleCatalogue> Catalogue() {
  static const auto cat = std::make_shared<const SampleCatalogue>(
      std::vector<SampleSet>{{"SIMPLE", {"../", "::", "|"}},
                             {"SQL", {"union select", "select 1", "or 1=1", "--", "aa", "a"}},
                             {"HTML", {"<script", "alert(", "( alert", "\xc3\xa9"}}},
      std::vector<std::string>{"x-y"});
  return cat;
}

std::shared_ptr<const SampleCatalogue> Merged(DetectionProfile profile) {
  SampleConfig lists{.Profile = profile};
  return MergeSamples(lists);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::color::SetEnabled(false);
  const std::string text(reinterpret_cast<const char*>(data), size);
  InjectionDetector d(text);
  d.SetCatalogue(Catalogue());
  d.IsInjection(true);
  // The texts made directly for plain values are those the passes give.
  const auto fast = InjectionDetector::searchTexts(text);
  const auto slow = InjectionDetector::searchTexts(text, false);
  if (fast.settled != slow.settled || fast.forms != slow.forms) std::abort();

  InjectionDetector m;
  m.SetCatalogue(Catalogue());
  if (m.MatchedInjections(text, true, false) != zolt::ReferenceMatches(*Catalogue(), text, true))
    std::abort();

  static const auto strict = Merged(DetectionProfile::kStrict);
  static const auto balanced = Merged(DetectionProfile::kBalanced);
  InjectionDetector s(text), b(text);
  s.SetCatalogue(strict);
  b.SetCatalogue(balanced);
  if (b.IsInjection(false) && !s.IsInjection(false)) std::abort();
  return 0;
}
