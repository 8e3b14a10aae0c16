/*
 * Counts the texts of attack records column by column in bounded memory and renders the counts as
 * report text. AttackTally::Add feeds a record's fields to one CountTable per column, and String
 * prints the tables under headings. A full table gives up a once-seen text or the newcomer,
 * keeping just its hash and its hits, which AppendRows reports in the closing line. Nothing here
 * locks, so callers must serialise Add against other calls.
 */
#include "report/attack_tally.h"

#include <fmt/core.h>

#include <algorithm>

#include "platform/strings.h"

namespace zolt {

namespace {

// A 64-bit hash that is never 0 (the empty slot).
uint64_t slotHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

}  // namespace

void CountTable::Add(std::string_view text) {
  if (text.empty()) return;
  if (auto it = counts_.find(text); it != counts_.end()) {
    ++it->second;
    return;
  }
  if (counts_.size() == kMaxKept) {
    // Tested before a place is freed: a text already left out only adds a hit and evicts nothing.
    if (leftOut(text)) {
      ++leftOutHits_;
      return;
    }
    while (!onceSeen_.empty() && onceSeen_.front()->second > 1) onceSeen_.pop_front();
    if (onceSeen_.empty()) {
      leaveOut(text, 1);
      return;
    }
    // The map element is erased last, since leaveOut still reads its text through this pointer.
    auto* oldest = onceSeen_.front();
    onceSeen_.pop_front();
    leaveOut(oldest->first, oldest->second);
    // By position: a key that lives in the element it erases is not passed.
    counts_.erase(counts_.find(oldest->first));
  }
  auto [it, inserted] = counts_.emplace(std::string(text), 1);
  onceSeen_.push_back(&*it);
}

bool CountTable::leftOut(std::string_view text) const {
  if (leftOutSeen_.empty()) return false;
  const uint64_t h = slotHash(text);
  // The size, 2 * 32768 = 65536, is a power of two, so the mask 65535 wraps a probe from the last
  // slot to slot 0.
  const size_t mask = leftOutSeen_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    if (leftOutSeen_[i] == h) return true;
    if (leftOutSeen_[i] == 0) return false;
  }
}

void CountTable::leaveOut(std::string_view text, uint64_t hits) {
  leftOutHits_ += hits;
  if (leftOutSaturated_) return;
  // Twice the slots of the texts told apart: short probes, and always an
  // empty slot to end a search.
  if (leftOutSeen_.empty()) leftOutSeen_.assign(2 * kMaxLeftOutDistinct, 0);
  const uint64_t h = slotHash(text);
  const size_t mask = leftOutSeen_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    if (leftOutSeen_[i] == h) return;
    if (leftOutSeen_[i] == 0) {
      // Only a new hash gets here. With 32768 stored, the next one sets the flag and is not
      // stored, so the number stays at 32768.
      if (leftOutDistinct_ == kMaxLeftOutDistinct) {
        leftOutSaturated_ = true;
        return;
      }
      leftOutSeen_[i] = h;
      ++leftOutDistinct_;
      return;
    }
  }
}

void CountTable::AppendRows(std::string& out) const {
  using Entry = const std::pair<const std::string, uint64_t>*;
  std::vector<Entry> rows;
  rows.reserve(counts_.size());
  for (const auto& e : counts_) rows.push_back(&e);
  uint64_t hiddenHits = leftOutHits_;
  size_t hidden = 0;
  if (rows.size() > kMaxShown) {
    // Ties go by text, so the choice does not depend on the map's order. With 150 kept texts, the
    // last 50 go into the hidden hits.
    std::nth_element(rows.begin(), rows.begin() + kMaxShown, rows.end(), [](Entry a, Entry b) {
      return a->second != b->second ? a->second > b->second : a->first < b->first;
    });
    for (auto it = rows.begin() + kMaxShown; it != rows.end(); ++it) hiddenHits += (*it)->second;
    hidden = rows.size() - kMaxShown;
    rows.resize(kMaxShown);
  }
  std::sort(rows.begin(), rows.end(), [](Entry a, Entry b) { return a->first < b->first; });
  for (Entry e : rows) fmt::format_to(std::back_inserter(out), "{:>5}: {}\n", e->second, e->first);
  if (hidden == 0 && leftOutHits_ == 0) return;
  fmt::format_to(std::back_inserter(out), "  ...: {}{} more entries with {} hits left out\n",
                 leftOutSaturated_ ? "over " : "", hidden + leftOutDistinct_, hiddenHits);
}

void AttackTally::Add(const Attack& a) {
  ++count_;
  vectors_.Add(a.Vector);
  // A record without a detector counts only under vectors and IPs.
  if (a.Detector) {
    scopes_.Add(a.Detector->Scope);
    samples_.Add(a.Detector->Sample);
    payloads_.Add(a.Detector->Value);
  }
  ips_.Add(a.User.IP);
}

std::string AttackTally::String() const {
  const std::pair<const char*, const CountTable*> sections[] = {
      {"# Attack vectors", &vectors_}, {"# Scopes", &scopes_},
      {"# Samples", &samples_},        {"# IPs", &ips_},
      {"# Payloads", &payloads_},
  };
  std::string text;
  for (const auto& [heading, table] : sections) {
    text += heading;
    text += '\n';
    text += std::string(80, '=');
    text += '\n';
    table->AppendRows(text);
    text += '\n';
  }
  return "\t" + platform::ReplaceAll(text, "\n", "\n\t");
}

}  // namespace zolt
