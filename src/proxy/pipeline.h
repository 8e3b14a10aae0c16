// The request pipeline of one front listener. Every request the router
// gives it passes these phases in order, each in the file that names it:
//
//   csrf     csrf/protection.cpp   (when CSRF is on) an unsafe method needs
//                                  the token of the signed cookie
//   route    route.cpp             the copy that goes out, and the backend
//                                  for its host name
//   request  request_filter.cpp    count; refuse unknown hosts, blacklisted
//            filter                clients and what the checks block; log
//                                  the request line
//   upstream upstream_request.cpp  the User-Agent line and the forwarding
//            request               headers the backend receives
//   upstream upstream.cpp          the backend call (over TLS where the
//                                  backend speaks it)
//   response response_filter.cpp   header changes, then body rewriting
//            filter
//
// A refusal ends the request with a page (pages.cpp); a failed backend
// call with an empty 502. The state of one request travels in an Exchange.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "csrf/protection.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/message.h"
#include "platform/error.h"
#include "proxy/access_log.h"
#include "proxy/exchange.h"

namespace zolt {

class FrontListener;
namespace metrics {
class ListenerTraffic;
}

// The pages of a refused request.
enum class Page {
  kNotFound,             // no backend serves the host name
  kBlocked,              // the blocking page
  kUnsupportedCoding,    // a form or upload body in a coding the checks cannot read
};

class RequestPipeline {
 public:
  // csrf: the protection of this listener, if CSRF is on.
  RequestPipeline(FrontListener* listener, std::optional<csrf::Options> csrf,
                  http::ClientOptions backend = {});

  // The handler: one request through every phase.
  boost::asio::awaitable<http::ResponsePtr> Serve(http::RequestPtr req);

  // route: the exchange for req, with the public host name and the backend
  // serving it here. The phases change req itself from here on: the
  // server reads only its method, target and version once it is answered,
  // which no phase changes.
  Exchange Route(http::RequestPtr req) const;

  // request filter: a page when the request goes no further (its reason
  // has been reported), nothing when it goes on.
  boost::asio::awaitable<std::optional<Page>> FilterRequest(Exchange& ex) const;

  // upstream request: the User-Agent line (one, checked for characters
  // that no browser sends) and the forwarding headers.
  void PrepareUpstreamRequest(Exchange& ex) const;

  // upstream: the backend's answer, over TLS when the front listener is a
  // TLS one and the backend answers TLS.
  boost::asio::awaitable<platform::Result<http::ResponsePtr>> CallBackend(Exchange& ex);

  // response filter: header changes, then, unless the body is kept as it
  // is, the body rewriting. A rewriting failure has already decided what
  // the client gets.
  boost::asio::awaitable<void> FilterResponse(const Exchange& ex, http::Response& res) const;
  void ModifyResponseHeaders(const Configuration& config, http::Response& res) const;

  // The answer of a refused request. The blocking page shows requestID,
  // or a request number when it is "" (RequestID off).
  http::ResponsePtr PageResponse(Page page, const Configuration& config,
                                 std::string_view requestID = {}) const;

 private:
  // Every phase of Serve; host is set to the configured host name the
  // request asked for, when it asked for one, and record to what the
  // access line tells of the request.
  boost::asio::awaitable<http::ResponsePtr> serve(http::RequestPtr req, std::string& host,
                                                  AccessRecord& record);
  // Reads the body whole (up to the rewriting bound) and rewrites it; on an
  // error the response keeps its status and headers with an empty body.
  boost::asio::awaitable<platform::Status> rewriteBody(const Exchange& ex,
                                                       http::Response& res) const;
  // Whether backendAddr completes a TLS handshake and answers a request.
  boost::asio::awaitable<bool> probeTLS(std::string backendAddr);
  // Whether the backend for "public host->backend address" answers over
  // TLS, as far as it has been probed; entries are never removed.
  std::optional<bool> backendSSL(const std::string& key) const;
  void setBackendSSL(const std::string& key, bool ssl);

  FrontListener* listener_;
  std::optional<csrf::Protection> csrf_;
  http::Client client_;
  mutable std::mutex sslMu_;
  std::unordered_map<std::string, bool> backendHostSSL_;
  std::shared_ptr<metrics::ListenerTraffic> traffic_;
};

// The listener's handler: a pipeline, behind the CSRF protection when the
// configuration in force at the start has it on.
http::Handler NewRequestPipeline(FrontListener* listener);

// Everything the backend is told about who asks: "X-Forwarded-For",
// "X-Real-Ip" (twice), "X-Client-Ip" and "X-Proxy-Active". The client
// address goes in "X-Real-Ip" and "X-Client-Ip". "X-Forwarded-For" is one
// line: from a trusted proxy, the lines it sent (h holds them as received)
// joined, with the peer appended; from anyone else, the peer alone.
void SetForwardingHeaders(http::Header& h, const http::ClientAddress& client);

// A host name with the brackets of an IPv6 address removed.
std::string WithoutBrackets(const std::string& host);

// Whether a User-Agent holds characters outside the accepted set (ASCII
// letters, digits, and everything from the blank to "_", plus "(", ")",
// "/", ";", ".").
bool HasForbiddenUserAgentChars(std::string_view ua);

// Whether a backend response goes out with its body untouched: ranged
// downloads and static assets.
bool KeepsBody(const http::Response& res, std::string_view requestPath);

// Whether a response's Content-Type (its media type, without regard to
// case or parameters) is one whose body may never end: "text/event-stream"
// and "application/x-ndjson". Such a body streams to the client piece by
// piece and is never rewritten.
bool IsStreamingType(std::string_view contentType);

// The request number shown on the blocking page while RequestID is off:
// nanoseconds within the current second.
int64_t RequestNumber();

// The page text for a message (inserted as markup when it begins with
// "<!--", HTML-escaped otherwise).
std::string PageText(std::string_view message);

// The answer of a plain listener while HTTPS is enforced.
boost::asio::awaitable<http::ResponsePtr> RedirectToHTTPS(http::RequestPtr req);

}  // namespace zolt
