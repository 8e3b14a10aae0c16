// The detector's search written out plainly, sample by sample, as the
// reference that the indexed search must agree with (tests and fuzzing).
#pragma once

#include <string>
#include <vector>

#include "detect/helpers.h"
#include "detect/sample_catalogue.h"
#include "platform/strings.h"

namespace zolt {

inline std::vector<std::string> ReferenceMatches(const SampleCatalogue& cat, std::string t,
                                                 bool includeSimple) {
  for (const auto& e : cat.Exceptions()) t = platform::ReplaceAll(t, e, "");
  std::vector<std::string> out;
  for (const auto& set : cat.Sets()) {
    if (!includeSimple && set.name == kSimpleSet) continue;
    for (const auto& s : set.samples) {
      for (size_t p : substrIndexes(t, s)) {
        const size_t e = p + s.size();
        const auto letter = [&](size_t i) {
          return isASCIILetterByCharCode(static_cast<unsigned char>(t[i]));
        };
        if (p > 0 && letter(p) && letter(p - 1)) continue;
        if (e < t.size() && letter(e - 1) && letter(e)) continue;
        out.push_back(s);
      }
    }
  }
  return out;
}

}  // namespace zolt
