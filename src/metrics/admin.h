// The admin listener's handler: GET /metrics (the exposition text) and
// GET /healthz (whether zolt takes traffic). Nothing it serves is
// inspected, proxied, logged or counted as traffic.
#pragma once

#include <functional>

#include "http/handler.h"

namespace zolt::metrics {

enum class Health {
  kStarting,  // the front listeners are not all open yet
  kUp,        // every front listener is open, the configuration loaded
  kStopping,  // a stop is draining the requests in flight
};

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// health is asked at each /healthz request.
http::Handler NewAdminHandler(std::function<Health()> health);

}  // namespace zolt::metrics
