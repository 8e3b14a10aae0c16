// The certificate manager's shared non-cryptographic random source (jitter
// of renewal timers): one generator behind a mutex, seeded once.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace zolt::autocert {

class lockedMathRand {
 public:
  explicit lockedMathRand(uint64_t seed) : rnd_(seed) {}

  // The process-wide instance, seeded with the time of its creation in
  // nanoseconds since the Unix epoch.
  static lockedMathRand& Instance();

  // Uniform in [0, n); 0 when n is not positive (there is no such range).
  int64_t int63n(int64_t n);

 private:
  std::mutex mu_;
  std::mt19937_64 rnd_;
};

}  // namespace zolt::autocert
