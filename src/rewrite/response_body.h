// Rewriting of a backend response body held whole in memory: unpacking,
// fatal-leak refusal, leak stripping, backend-address leaks, CSRF token
// fields in forms, packing again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.h"

namespace zolt {

// Bodies up to this size are read whole and rewritten; larger ones (and
// packed ones that unpack beyond it) are not held in memory (see the
// caller for what happens to them).
inline constexpr size_t kMaxRewriteBodyBytes = 32u << 20;

struct ResponseBodyInput {
  std::string contentEncoding;          // the first "Content-Encoding" value
  std::string body;                     // as the backend sent it
  bool isCSRF = false;                  // CSRF protection of the configuration in force
  std::string csrfField;                // the request's rendered token field, or ""
  std::string backendHost;              // the route's backend address, e.g. "localhost:8080"
  std::string publicHost;               // the request's lower-case host name
  std::optional<std::string> location;  // the first "Location" value
};

struct ResponseBodyOutput {
  std::string body;                     // packed again when it came packed
  std::optional<std::string> location;  // set when "Location" must change
};

// Errors: "Reader on gzip body: ...", "Read gzip body: ...",
// "Fatal leaking of: [...] samples". Nothing of a failed body may be sent.
platform::Result<ResponseBodyOutput> ModifyResponseBody(ResponseBodyInput in);

// Whether an error of ModifyResponseBody is the fatal-leak refusal (and not
// a body that could not be unpacked).
bool IsFatalLeak(const platform::Error& err);

}  // namespace zolt
