// The manager's answers over plain HTTP: the "http-01" challenge tokens,
// and for everything else a redirect to HTTPS.
#pragma once

#include <string>

#include "http/handler.h"

namespace zolt::autocert {

// GET and HEAD: 302 to the same URI over HTTPS on port 443; other methods:
// 400 "Use HTTPS".
boost::asio::awaitable<http::ResponsePtr> handleHTTPRedirect(http::RequestPtr req);

// "host:port" -> "host:443" ("[v6]:443"); a value without a port is
// returned unchanged.
std::string stripPort(const std::string& hostport);

}  // namespace zolt::autocert
