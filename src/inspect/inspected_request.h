// The view of a request that the checks work on. The HTTP layer fills it
// from the request it received, runs the checks, and forwards what they
// left: RawQuery, Body, ContentLength and Header may have been rewritten;
// Method, RequestURI and Path are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "http/header.h"
#include "metrics/metrics.h"

namespace zolt {

// A request body as the HTTP layer holds it: still on the connection or
// already in memory. It is read at most once.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the body up to limit + 1 bytes, so that a caller can tell a body of
  // exactly limit bytes from a longer one without reading all of the latter.
  virtual platform::Result<std::string> ReadAtMost(size_t limit) = 0;
};

// A body in memory: what a check puts in place of the one it read.
class BufferedBody : public RequestBody {
 public:
  explicit BufferedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  platform::Result<std::string> ReadAtMost(size_t limit) override {
    return bytes_.substr(0, limit + 1);
  }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct InspectedRequest {
  std::string Method;
  std::string RequestURI;  // the request target as received, path and query
  std::string Path;        // the decoded URL path
  std::string RawQuery;    // the query, still encoded, without "?"
  http::Header Header;
  int64_t ContentLength = 0;          // declared body length; -1 when unknown (chunked)
  std::shared_ptr<RequestBody> Body;  // null when there is none
  // Set by a check that refuses the request without a finding to report
  // (a body where none belongs, a form too large or malformed): the caller
  // logs and counts the refusal under this reason.
  std::optional<metrics::Refusal> refusal;
};

}  // namespace zolt
