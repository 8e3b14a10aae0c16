/*
 * Keeps the single well-formed ID a trusted peer sent, and otherwise draws a new one from
 * generator state that belongs to the calling thread, so no lock is needed.
 */
#include "proxy/request_id.h"

#include <cstdint>

#include "platform/random.h"

namespace zolt {

namespace {

// splitmix64: fast, and every 64-bit state gives a different output.
uint64_t nextRandom() {
  // Seeded once, on the thread's first call; later calls only step the state.
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    platform::SecureRandomBytes(&seed, sizeof seed);
    return seed;
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string NewRequestID() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t r = nextRandom();
  std::string id(16, '0');
  // Filled from the last digit backwards, so small values keep their leading zeros: 0x2A gives
  // fourteen zeros, then "2a".
  for (size_t i = id.size(); i-- > 0; r >>= 4) id[i] = kHex[r & 0xF];
  return id;
}

bool SaneRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes) return false;
  for (unsigned char c : id) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string RequestIDOf(const http::Request& req, const http::ClientAddress& client) {
  if (client.TrustedPeer) {
    // With two such lines neither is taken.
    if (const auto* sent = req.Header.Values("X-Request-Id");
        sent && sent->size() == 1 && SaneRequestID(sent->front())) {
      return sent->front();
    }
  }
  return NewRequestID();
}

}  // namespace zolt
