// The JSON access line: one object for every request the pipeline served,
// written once its response is known.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/attack.h"

namespace zolt {

struct AccessRecord {
  // Whether a line is made of the record: without the access file, the
  // request's texts below are not copied into it.
  bool wanted = false;
  ReportedRequest request;  // id, host, method, path
  std::string client;       // the client address, after the trusted proxies
  int status = 0;
  uint64_t bytesIn = 0;  // head and declared body, as the metrics count them
  uint64_t bytesOut = 0;
  double seconds = 0;                    // from the request's arrival to its response
  std::optional<double> backendSeconds;  // the backend call, when one was made
  std::optional<std::string> backend;    // the backend called, when one was
  // What became of the request: "proxied", "blocked", "let-through",
  // "sanitised", "not-found" (no backend serves the host), "refused" (a
  // body coding, the tunnel limit, a failed CSRF check) or "backend-error"
  // (no answer from the backend: 502).
  std::string_view action = "proxied";
};

// The record's line, without a newline; time is when it is made.
std::string AccessJSONLine(const AccessRecord& r);

}  // namespace zolt
