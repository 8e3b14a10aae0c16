/*
 * Keeps the request count and attack tally of a period, and a per-URL table that outlasts it. The
 * tally is guarded by mu_ and the table by urlMu_, while the request count and the longest URL
 * length are atomics, so counting a request never waits for a report. Reset and TakePeriodReport
 * end a period by swapping in an empty tally and zeroing the request count.
 */
#include "report/statistics.h"

#include <fmt/core.h>

#include "platform/color.h"
#include "platform/console.h"

namespace zolt {

uint64_t Statistics::IncTotalRequests() {
  return totalRequests.fetch_add(1) + 1;
}

uint64_t Statistics::GetTotalRequests() const {
  return totalRequests.load();
}

void Statistics::AddURL(const http::Request& req) {
  totalRequests.fetch_add(1);
  std::string url = req.URL.String();
  uint64_t len = url.size();
  uint64_t seen = MaxURLLength.load();
  // A failed exchange reloads seen, so the loop ends once this length is stored or another thread
  // has stored one at least as long.
  while (len > seen && !MaxURLLength.compare_exchange_weak(seen, len)) {
  }
  std::lock_guard<std::mutex> lock(urlMu_);
  ++URLs[url];
}

int64_t Statistics::URLHits(const std::string& url) const {
  std::lock_guard<std::mutex> lock(urlMu_);
  auto it = URLs.find(url);
  return it == URLs.end() ? 0 : it->second;
}

void Statistics::Print() const {
  using platform::color::Code;
  using platform::color::Cyan;
  using platform::color::Paint;
  std::string out = Paint(Code::Cyan, fmt::format("-- Total requests: {}", GetTotalRequests()));
  out += '\n';
  out += Paint(Code::Cyan, fmt::format("-- Max URL length: {}", GetMaxURLLength()));
  out += '\n';
  // Held through the console write, so AddURL waits until the table is printed.
  std::lock_guard<std::mutex> lock(urlMu_);
  for (const auto& [url, hits] : URLs) {
    out += Cyan(fmt::format("{:>4} hits -- Length={:<4} -- {}", hits, url.size(), url));
    out += '\n';
  }
  platform::ConsoleWrite(out);
}

void Statistics::Reset() {
  auto fresh = std::make_unique<AttackTally>();
  std::unique_lock lock(mu_);
  totalRequests.store(0);
  Attacks.swap(fresh);
  // The old counts are freed after the lock is released.
}

std::string Statistics::text(uint64_t total, const AttackTally& attacks) {
  return fmt::format("Total requests: {} \nTotal attacks: {} \n\n", total, attacks.Count()) +
         attacks.String();
}

std::string Statistics::String() const {
  // Not the periodic report's way: the counts are bounded, but appends wait
  // while the text is made.
  std::shared_lock lock(mu_);
  return text(totalRequests.load(), *Attacks);
}

void Statistics::AppendAttack(const Attack& attack) {
  std::unique_lock lock(mu_);
  Attacks->Add(attack);
}

size_t Statistics::AttackCount() const {
  std::shared_lock lock(mu_);
  return Attacks->Count();
}

std::optional<std::string> Statistics::TakePeriodReport() {
  // Outlives the lock below: after the swap this call alone owns the old tally and can read it
  // unlocked.
  auto taken = std::make_unique<AttackTally>();
  uint64_t total = 0;
  {
    std::unique_lock lock(mu_);
    // A period without attacks goes on, and its requests stay in the count for the next report.
    if (Attacks->Count() == 0) return std::nullopt;
    Attacks.swap(taken);
    total = totalRequests.exchange(0);
  }
  return text(total, *taken);
}

std::unique_ptr<Statistics> NewStatistics() {
  return std::make_unique<Statistics>();
}

Statistics& Stats() {
  static Statistics* stats = NewStatistics().release();
  return *stats;
}

}  // namespace zolt
