// The request pipeline of one front listener: the proxy handler's round
// trip (count, refuse unknown hosts and blacklisted clients, check, log,
// forwarding headers, backend call, response rewriting) and the pages and
// header changes it applies.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "http/handler.h"
#include "http/message.h"
#include "platform/error.h"

namespace zolt {

class FrontListener;

class Transport {
 public:
  explicit Transport(FrontListener* zolt);

  FrontListener* zolt;
  // Protocol upgrades offered to backends: none.
  std::unordered_map<std::string, std::function<void()>> TLSNextProto;

  boost::asio::awaitable<platform::Result<http::ResponsePtr>> RoundTrip(http::RequestPtr req);
  boost::asio::awaitable<platform::Result<http::ResponsePtr>> BackendResponse(
      http::RequestPtr req, std::string backendAddr);

  // The request checks; an error means the request is blocked (the check
  // has reported it).
  boost::asio::awaitable<platform::Status> CheckRequest(http::RequestPtr req);

  // Never fails.
  void ModifyRequestHeaders(http::Request& req) const;
  // The 404 page for the error text "Not Found", the blocking page for
  // every other error.
  http::ResponsePtr ErrorResponse(const platform::Error& err) const;
  void ModifyResponseHeaders(http::Response* res) const;
  // Header changes, then, unless the body is kept as it is, the body
  // rewriting; backendAddr is the route's backend address whose leaks are
  // replaced by the public host name.
  boost::asio::awaitable<platform::Status> ModifyResponse(http::Response* res,
                                                          std::string backendAddr = {}) const;
  // Reads the body whole (up to the rewriting bound) and rewrites it; on an
  // error the response keeps its status and headers with an empty body.
  boost::asio::awaitable<platform::Status> ModifyResponseBody(http::Response* res,
                                                              const std::string& backendAddr) const;

  // Whether the backend for "public host->backend address" answers over
  // TLS, as far as it has been probed; entries are never removed.
  std::optional<bool> backendSSL(const std::string& key) const;
  void setBackendSSL(const std::string& key, bool ssl);

 private:
  // Whether backendAddr completes a TLS handshake and answers a request.
  boost::asio::awaitable<bool> probeTLS(std::string backendAddr);

  http::Client client_;
  mutable std::mutex sslMu_;
  std::unordered_map<std::string, bool> mBackendHostSSL;
};

// The listener's proxy handler.
http::Handler NewTransport(FrontListener* zolt);

// The director: picks the backend by host name and retargets the copy.
std::function<void(http::Request&)> NewTransportDirector(FrontListener* zolt);

// Sets name to value when its first value is missing or empty.
void setHeaderIfNot(http::Header& h, std::string_view name, std::string_view value);

// Whether a User-Agent holds characters outside the accepted set (ASCII
// letters, digits, and everything from the blank to "_", plus "(", ")",
// "/", ";", ".").
bool HasForbiddenUserAgentChars(std::string_view ua);

// Whether a backend response goes out with its body untouched: ranged
// downloads and static assets.
bool KeepsBody(const http::Response& res, std::string_view requestPath);

// The request number shown on the blocking page: nanoseconds within the
// current second.
int64_t RequestNumber();

// The page text for a message (inserted as markup when it begins with
// "<!--", HTML-escaped otherwise).
std::string PageText(std::string_view message);

// The answer of a plain listener while HTTPS is enforced.
boost::asio::awaitable<http::ResponsePtr> RedirectToHTTPS(http::RequestPtr req);

}  // namespace zolt
