#include "detect/sample_index.h"

#include <algorithm>
#include <utility>

namespace zolt {

namespace {

constexpr uint32_t kNoOutput = UINT32_MAX;

}  // namespace

SampleIndex::SampleIndex(const std::vector<std::string_view>& literals) {
  lengths_.reserve(literals.size());
  for (auto lit : literals) lengths_.push_back(static_cast<uint32_t>(lit.size()));

  // Bytes that occur in no literal share class 0, which keeps rows short.
  for (auto lit : literals)
    for (unsigned char c : lit) classOf_[c] = 1;
  classes_ = 1;
  for (auto& cls : classOf_)
    if (cls) cls = static_cast<uint16_t>(classes_++);

  // The trie, with children as small sorted-by-arrival lists.
  std::vector<std::vector<std::pair<uint16_t, uint32_t>>> children(1);
  out_.assign(1, kNoOutput);
  for (uint32_t id = 0; id < literals.size(); ++id) {
    if (literals[id].empty()) continue;
    uint32_t s = 0;
    for (unsigned char b : literals[id]) {
      const uint16_t c = classOf_[b];
      auto& ch = children[s];
      auto it = std::find_if(ch.begin(), ch.end(), [c](const auto& e) { return e.first == c; });
      if (it != ch.end()) {
        s = it->second;
        continue;
      }
      const auto t = static_cast<uint32_t>(children.size());
      children[s].emplace_back(c, t);
      children.emplace_back();
      out_.push_back(kNoOutput);
      s = t;
    }
    if (out_[s] == kNoOutput) out_[s] = id;
  }

  // Breadth-first: every state's failure state is shallower, so its row is
  // complete before it is needed. A leaf moves exactly as its failure state
  // does, so it gets no row of its own.
  const size_t n = children.size();
  std::vector<uint32_t> fail(n, 0);
  rowOf_.assign(n, 0);
  dictLink_.assign(n, 0);
  firstOut_.assign(n, 0);
  std::vector<uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  uint32_t rows = 0;
  for (size_t qi = 0; qi < order.size(); ++qi) {
    const uint32_t s = order[qi];
    if (s != 0) {
      const uint32_t f = fail[s];
      dictLink_[s] = out_[f] != kNoOutput ? f : dictLink_[f];
      firstOut_[s] = out_[s] != kNoOutput ? s : dictLink_[s];
    }
    if (s != 0 && children[s].empty()) {
      rowOf_[s] = rowOf_[fail[s]];
    } else {
      const uint32_t row = rows++;
      rowOf_[s] = row;
      next_.resize(static_cast<size_t>(rows) * classes_);
      uint32_t* cur = &next_[static_cast<size_t>(row) * classes_];
      if (s != 0) {
        const uint32_t* fb = &next_[static_cast<size_t>(rowOf_[fail[s]]) * classes_];
        std::copy(fb, fb + classes_, cur);
      }
      for (auto [c, t] : children[s]) {
        fail[t] = s == 0 ? 0 : next_[static_cast<size_t>(rowOf_[fail[s]]) * classes_ + c];
        cur[c] = t;
        order.push_back(t);
      }
    }
  }
  next_.shrink_to_fit();
  // Ids of literals are only read where a literal ends; state 0 never does.
  for (auto& o : out_)
    if (o == kNoOutput) o = 0;
}

size_t SampleIndex::MemoryBytes() const {
  return sizeof(*this) + (rowOf_.size() + next_.size() + out_.size() + firstOut_.size() +
                          dictLink_.size() + lengths_.size()) *
                             sizeof(uint32_t);
}

}  // namespace zolt
