// Rewriting of a backend response body held whole in memory: unpacking,
// fatal-leak refusal, leak stripping, backend-address leaks, CSRF token
// fields in forms, packing again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt {

// Bodies up to this size are read whole and rewritten; larger ones (and
// packed ones that unpack beyond it) are not held in memory (see the
// caller for what happens to them).
inline constexpr size_t kMaxRewriteBodyBytes = 32u << 20;

// The texts other than the body are views of the response and the
// exchange, which outlive the call: a response is rewritten without
// copies of them.
struct ResponseBodyInput {
  std::string_view contentEncoding;          // the first "Content-Encoding" value
  std::string body;                          // as the backend sent it
  bool isCSRF = false;                       // CSRF protection of the configuration in force
  std::string_view csrfField;                // the request's rendered token field, or ""
  std::string_view backendHost;              // the route's backend address, e.g. "localhost:8080"
  std::string_view publicHost;               // the request's lower-case host name
  std::optional<std::string_view> location;  // the first "Location" value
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
