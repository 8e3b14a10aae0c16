// A multi-literal search index (an Aho-Corasick automaton compiled into a
// transition table over byte classes). Built once per catalogue snapshot,
// then read-only, so any number of threads may scan with it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zolt {

class SampleIndex {
 public:
  // Literal i is reported with id i. Literals must be distinct; an empty
  // literal is never reported.
  explicit SampleIndex(const std::vector<std::string_view>& literals);

  // Calls onMatch(id, end) for every occurrence of every literal, the
  // overlapping ones included, in increasing order of end (one past the last
  // byte). Occurrences of one literal therefore arrive in increasing order
  // of their start too.
  template <typename F>
  void Scan(std::string_view text, F&& onMatch) const {
    uint32_t s = 0;
    const uint32_t k = classes_;
    for (size_t i = 0; i < text.size(); ++i) {
      const uint16_t c = classOf_[static_cast<unsigned char>(text[i])];
      s = next_[static_cast<size_t>(rowOf_[s]) * k + c];
      for (uint32_t t = firstOut_[s]; t != 0; t = dictLink_[t]) onMatch(out_[t], i + 1);
    }
  }

  size_t LiteralLength(uint32_t id) const { return lengths_[id]; }
  size_t States() const { return rowOf_.size(); }
  size_t MemoryBytes() const;

 private:
  std::array<uint16_t, 256> classOf_{};  // byte -> class; 0 for bytes in no literal
  uint32_t classes_ = 1;
  std::vector<uint32_t> rowOf_;     // state -> its transition row (leaves share their fallback's)
  std::vector<uint32_t> next_;      // row * classes_ + class -> state
  std::vector<uint32_t> out_;       // state -> id of the literal that ends there
  std::vector<uint32_t> firstOut_;  // state -> itself if a literal ends there, else dictLink_
  std::vector<uint32_t> dictLink_;  // state -> nearest proper suffix state where one ends, or 0
  std::vector<uint32_t> lengths_;   // literal id -> length
};

}  // namespace zolt
