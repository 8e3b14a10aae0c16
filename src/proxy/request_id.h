// Request IDs: what lets an operator follow one request from the blocking
// page the visitor saw, or the backend's own log, to the JSON log lines.
#pragma once

#include <string>
#include <string_view>

#include "http/client_address.h"
#include "http/message.h"

namespace zolt {

// The longest incoming "X-Request-Id" that is kept.
inline constexpr size_t kMaxRequestIDBytes = 128;

// A new ID: 16 lower-case hex digits, 64 random bits from a generator of
// the calling thread seeded from the kernel's secure source. Not secret,
// only unlikely to repeat.
std::string NewRequestID();

// Whether an incoming ID can be kept: 1 to 128 printable ASCII characters,
// no blank.
bool SaneRequestID(std::string_view id);

// The ID of a request: the "X-Request-Id" it carries when its peer is a
// trusted proxy and the value is sane, else a new one.
std::string RequestIDOf(const http::Request& req, const http::ClientAddress& client);

}  // namespace zolt
