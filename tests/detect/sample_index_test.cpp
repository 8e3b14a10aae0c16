// The multi-literal index must report exactly the occurrences a plain
// substring search finds, overlapping ones included.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "detect/sample_index.h"

namespace zolt {
namespace {

using Occurrence = std::pair<uint32_t, size_t>;  // literal id, end

// Keeps the matches in the order the index reports them, which the first test checks. An end is
// one past the match's last byte: "he" in "ushers" starts at 2 and ends at 4.
std::vector<Occurrence> Scan(const SampleIndex& index, std::string_view text) {
  std::vector<Occurrence> out;
  index.Scan(text, [&](uint32_t id, size_t end) { out.emplace_back(id, end); });
  return out;
}

// The result is grouped by literal id, not by end, so callers sort both lists before comparing
// them.
std::vector<Occurrence> BruteForce(const std::vector<std::string>& lits, std::string_view text) {
  std::vector<Occurrence> out;
  for (uint32_t id = 0; id < lits.size(); ++id) {
    // find("") succeeds at every position, so an empty literal is left out here and the index is
    // expected to report none. It still takes up an id.
    if (lits[id].empty()) continue;
    // Restarting at p + 1 instead of after the match keeps overlaps: "aa" in "aaa" gives ends 2
    // and 3.
    for (size_t p = text.find(lits[id]); p != std::string_view::npos;
         p = text.find(lits[id], p + 1))
      out.emplace_back(id, p + lits[id].size());
  }
  return out;
}

// The views point into the strings of v, so v must stay alive and unchanged while they are used.
std::vector<std::string_view> Views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

TEST(SampleIndex, ReportsOverlappingAndNestedOccurrencesInEndOrder) {
  const std::vector<std::string> lits = {"he", "she", "his", "hers", "e", "", "s\0x"};
  const SampleIndex index(Views(lits));
  const std::string text = std::string("ushers his s\0x", 14);
  auto got = Scan(index, text);
  // This has to come before the sort below, which orders by id first. Equal ends pass: "she", "he"
  // and "e" all end at 4 in "ushers".
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
  auto want = BruteForce(lits, text);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(index.LiteralLength(3), 4u);
}

TEST(SampleIndex, AgreesWithBruteForceOnRandomInput) {
  // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
  std::mt19937 rng(12345);
  // A small alphabet makes overlaps and shared prefixes and suffixes common;
  // the high byte checks that bytes are not treated as signed.
  const std::string alphabet = std::string("ab; \xff", 5);
  auto word = [&](size_t maxLen) {
    // The length runs from 1 to maxLen, so no random literal or text is empty.
    std::string s(1 + rng() % maxLen, 'a');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    // The set drops repeated words, and the loop below draws until n distinct ones are held.
    std::set<std::string> unique;
    const size_t n = 1 + rng() % 30;
    while (unique.size() < n) unique.insert(word(6));
    const std::vector<std::string> lits(unique.begin(), unique.end());
    const SampleIndex index(Views(lits));
    for (int t = 0; t < 10; ++t) {
      const std::string text = word(60);
      auto got = Scan(index, text);
      auto want = BruteForce(lits, text);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << "round " << round;
    }
  }
}

TEST(SampleIndex, EmptyIndexFindsNothing) {
  const SampleIndex index({});
  EXPECT_TRUE(Scan(index, "anything").empty());
}

}  // namespace
}  // namespace zolt
