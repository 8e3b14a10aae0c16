/*
 * Counts lines against a limit for the current second, under one mutex; the count left out is
 * handed over once, by the first line of a later second or by the sweep.
 */
#include "log/line_budget.h"

namespace zolt {

void LineBudget::SetLimit(int64_t perSecond) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = perSecond;
}

int64_t LineBudget::Limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

LineBudget::Verdict LineBudget::Admit(int64_t second) {
  std::lock_guard<std::mutex> lock(mu_);
  Verdict v;
  // A thread that read the clock just before the second turned counts in
  // the new one.
  if (second > second_) {
    if (leftOut_ > 0) {
      v.leftOut = leftOut_;
      v.leftOutSecond = second_;
    }
    second_ = second;
    written_ = 0;
    leftOut_ = 0;
  }
  // With a limit of 2, the third and fourth lines are refused, and the next second's first line
  // carries leftOut = 2.
  if (limit_ >= 0 && written_ >= limit_) {
    ++leftOut_;
    v.write = false;
    return v;
  }
  ++written_;
  return v;
}

LineBudget::Verdict LineBudget::TakeLeftOut(int64_t second) {
  std::lock_guard<std::mutex> lock(mu_);
  Verdict v;
  v.write = false;
  if (second <= second_ || leftOut_ == 0) return v;
  v.leftOut = leftOut_;
  v.leftOutSecond = second_;
  leftOut_ = 0;
  return v;
}

}  // namespace zolt
