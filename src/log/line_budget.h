// A budget of log lines per second for a channel that outside traffic
// fills: under a flood of blocked requests, every attack line would reach
// the disk and standard output (hundreds of megabytes a minute). Lines past
// the budget are counted instead of written, and the count is said once
// the second is over.
#pragma once

#include <cstdint>
#include <mutex>

namespace zolt {

class LineBudget {
 public:
  // No limit.
  static constexpr int64_t kUnlimited = -1;

  explicit LineBudget(int64_t perSecond = kUnlimited) : limit_(perSecond) {}

  // A limit below 0 means none; 0 lets no line through.
  void SetLimit(int64_t perSecond);
  int64_t Limit() const;

  // What Admit says about one line given in second `second` (a clock in
  // whole seconds that does not go back).
  struct Verdict {
    bool write = true;
    // Lines left out in an earlier second, not said yet: their note goes
    // out before this line. 0 when there is none.
    uint64_t leftOut = 0;
    int64_t leftOutSecond = 0;
  };
  Verdict Admit(int64_t second);

  // The lines left out in a second before `second`, not said yet (taken:
  // a second call gives 0). For a periodic sweep, so that the note of the
  // last second of a flood does not wait for the next line.
  Verdict TakeLeftOut(int64_t second);

 private:
  mutable std::mutex mu_;
  int64_t limit_;
  int64_t second_ = 0;
  int64_t written_ = 0;   // lines of second_ written
  uint64_t leftOut_ = 0;  // lines of second_ left out
};

}  // namespace zolt
