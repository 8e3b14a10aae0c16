/*
 * Counts open tunnels in one process-wide atomic: Take raises it only below the limit, and
 * destroying the place lowers it.
 */
#include "http/tunnel.h"

namespace zolt::http {

namespace {

std::atomic<size_t> openTunnels{0};

}  // namespace

size_t OpenTunnels() {
  return openTunnels.load(std::memory_order_relaxed);
}

std::unique_ptr<TunnelPlace> TunnelPlace::Take(size_t limit) {
  size_t open = openTunnels.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads open, so each retry checks the limit against the current count.
    if (open >= limit) return nullptr;
  } while (!openTunnels.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  return std::unique_ptr<TunnelPlace>(new TunnelPlace());
}

TunnelPlace::~TunnelPlace() {
  openTunnels.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace zolt::http
