// Traffic statistics of the process: the request count and the attack
// counts of the current 5-second period, plus a per-URL hit table that
// lives as long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http/message.h"
#include "report/attack.h"
#include "report/attack_tally.h"

namespace zolt {

class Statistics {
 public:
  // The lock that guards the attack counts.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }

  // Adds one request; returns the count right after the addition.
  uint64_t IncTotalRequests();
  uint64_t GetTotalRequests() const;
  // Counts one request for the per-URL table (and the request count).
  void AddURL(const http::Request& req);
  uint64_t GetMaxURLLength() const { return MaxURLLength.load(); }
  // The table's hit count for a URL text, 0 when absent.
  int64_t URLHits(const std::string& url) const;
  // The request count, the longest URL and the per-URL table on the console.
  void Print() const;

  // Starts a new period: request count 0, attack list empty.
  void Reset();
  // "Total requests: %d \nTotal attacks: %d \n\n" and the attack list's text.
  std::string String() const;

  // Counts the record in the period (the record itself is not kept).
  void AppendAttack(const Attack& attack);
  size_t AttackCount() const;

  // The periodic report's one step: when the period holds an attack, takes
  // its counts and starts a new period under one hold of the lock, so that
  // no record or request is lost or counted twice; the text is made after
  // the lock is released. Nothing otherwise.
  std::optional<std::string> TakePeriodReport();

 private:
  static std::string text(uint64_t total, const AttackTally& attacks);

  mutable std::shared_mutex mu_;
  std::atomic<uint64_t> totalRequests{0};
  mutable std::mutex urlMu_;
  std::unordered_map<std::string, int64_t> URLs;
  std::atomic<uint64_t> MaxURLLength{0};
  // Never null; swapped for an empty one at the end of a period, so that
  // the lock is held for a pointer swap, not for the period's size.
  std::unique_ptr<AttackTally> Attacks = std::make_unique<AttackTally>();
};

std::unique_ptr<Statistics> NewStatistics();

// The process-wide instance, made at program initialisation and never
// destroyed (request tasks may report until the process ends).
Statistics& Stats();

}  // namespace zolt
