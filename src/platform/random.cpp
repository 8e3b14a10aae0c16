/*
 * Fills buffers through the Linux getrandom call and derives integers and letter strings from
 * them. Both derived forms go through SecureRandomBytes, which returns only once the buffer is
 * full, so they have no failure to handle.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zolt::platform {

void SecureRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("FATAL: no secure random source\n", stderr);
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked for; the next round goes on behind those
    // already written.
    p += got;
    n -= static_cast<size_t>(got);
  }
}

int64_t SecureRandomInt63() {
  uint64_t v;
  SecureRandomBytes(&v, sizeof v);
  // Dropping one bit clears the sign bit, so the result is never negative.
  return static_cast<int64_t>(v >> 1);
}

std::string RandStringBytesMaskImprSrc(int64_t n) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr int kIdxBits = 6;
  constexpr int64_t kIdxMask = (1 << kIdxBits) - 1;
  constexpr int kIdxMax = 63 / kIdxBits;  // 10 indexes from one 63-bit draw
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  int64_t i = n - 1;
  int64_t cache = SecureRandomInt63();
  int remain = kIdxMax;
  while (i >= 0) {
    if (remain == 0) {
      cache = SecureRandomInt63();
      remain = kIdxMax;
    }
    int64_t idx = cache & kIdxMask;
    // Six bits give 0 to 63. Values from 52 up are discarded, since wrapping them round would
    // favour the first letters.
    if (idx < 52) {
      out[static_cast<size_t>(i)] = kLetters[idx];
      --i;
    }
    cache >>= kIdxBits;
    --remain;
  }
  return out;
}

}  // namespace zolt::platform
