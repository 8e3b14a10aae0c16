/*
 * Creates the shared generator on first use and draws bounded integers from it under a mutex.
 */
#include "autocert/locked_math_rand.h"

#include <chrono>

namespace zolt::autocert {

lockedMathRand& lockedMathRand::Instance() {
  // Deliberately not destroyed, so tasks still running at exit can use it.
  static auto* r = new lockedMathRand(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
  return *r;
}

int64_t lockedMathRand::int63n(int64_t n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  std::lock_guard<std::mutex> g(mu_);
  return dist(rnd_);
}

}  // namespace zolt::autocert
