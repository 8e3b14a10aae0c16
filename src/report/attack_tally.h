// The attack records of a period, counted as they come: what the period
// report shows, in memory that does not grow with the number of attacks or
// with how varied a scanner makes its payloads.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/attack.h"

namespace zolt {

// The hits of each distinct text of one column. Up to kMaxKept texts are
// counted one by one. When they are all taken, a new text takes the place
// of the oldest text seen only once, which goes to the left-out ones; when
// every kept text was seen more than once, the new text is left out. So a
// scanner's one-off payloads cannot keep a frequent text out of the report,
// and the hits of the period are all counted, shown or left out. A text
// once left out stays left out for the period.
class CountTable {
 public:
  static constexpr size_t kMaxKept = 1024;
  // Rows a section of the report shows at most: past them the report shows
  // the most frequent texts and one line for the rest.
  static constexpr size_t kMaxShown = 100;
  // Distinct left-out texts told apart exactly; past them the report says
  // "over" the number.
  static constexpr size_t kMaxLeftOutDistinct = 1 << 15;

  CountTable() = default;
  // A copy's order of texts would point into the original.
  CountTable(const CountTable&) = delete;
  CountTable& operator=(const CountTable&) = delete;
  CountTable(CountTable&&) = default;
  CountTable& operator=(CountTable&&) = default;

  // An empty text is not counted.
  void Add(std::string_view text);
  // The section's rows, "%5d: %s\n" each, ordered by text; when the table
  // has more than kMaxShown texts, the kMaxShown most frequent and one line
  // with the number of the others and of their hits.
  void AppendRows(std::string& out) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Counts the text among the left-out ones.
  void leaveOut(std::string_view text, uint64_t hits);
  // Whether the text is among the left-out ones (as far as they are told
  // apart).
  bool leftOut(std::string_view text) const;

  using Counts = std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>>;
  Counts counts_;
  // Kept texts in the order they came, each once; those seen more than once
  // are skipped when a place is needed. Element pointers of an unordered
  // map stay valid until the element is erased.
  std::deque<Counts::value_type*> onceSeen_;
  uint64_t leftOutHits_ = 0;
  // Hashes of the left-out texts, open addressing (0 is an empty slot);
  // made with the first left-out text.
  std::vector<uint64_t> leftOutSeen_;
  size_t leftOutDistinct_ = 0;
  bool leftOutSaturated_ = false;
};

class AttackTally {
 public:
  void Add(const Attack& a);
  // Records counted.
  uint64_t Count() const { return count_; }
  // The five sections as AttackList::String gives them.
  std::string String() const;

 private:
  uint64_t count_ = 0;
  CountTable vectors_, scopes_, samples_, ips_, payloads_;
};

}  // namespace zolt
