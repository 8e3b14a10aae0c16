/*
 * Answers plain HTTP requests on behalf of the manager. A path under the challenge prefix is put
 * to the host policy and then looked up as a token: 403 if the policy refuses, 404 if the lookup
 * fails, otherwise 200 with the token as the body. Any other path goes to the fallback handler,
 * which is the HTTPS redirect when the caller gave none.
 */
#include "autocert/http_handler.h"

#include <chrono>

#include "autocert/manager.h"
#include "http/body.h"
#include "platform/strings.h"

namespace zolt::autocert {

namespace {

constexpr char kChallengePath[] = "/.well-known/acme-challenge/";
// Nothing is ever issued on this path, so a minute covers any cache read.
constexpr std::chrono::minutes kChallengeTimeout{1};

http::ResponsePtr bodyResponse(int code, std::string body) {
  auto res = std::make_shared<http::Response>();
  res->StatusCode = code;
  // The length is read before body is moved into the StringBody; the other order would measure a
  // moved-from string.
  res->ContentLength = static_cast<int64_t>(body.size());
  res->Body = std::make_shared<http::StringBody>(std::move(body));
  return res;
}

http::ResponsePtr textResponse(int code, const std::string& text) {
  auto res = bodyResponse(code, text + "\n");
  res->Header.Set("Content-Type", "text/plain; charset=utf-8");
  res->Header.Set("X-Content-Type-Options", "nosniff");
  return res;
}

// A named coroutine with by-value parameters: the handler object that
// starts it may be gone before it finishes.
boost::asio::awaitable<http::ResponsePtr> serveChallenge(Manager* m, http::Handler fallback,
                                                         http::RequestPtr req) {
  if (!platform::HasPrefix(req->URL.Path, kChallengePath)) {
    auto res = co_await fallback(std::move(req));
    co_return res;
  }
  // One deadline covers the policy check and the token lookup together. The fallback above runs
  // without it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kChallengeTimeout);
  CancelGuard guard(cancel);
  // The policy comes first, so a refused host is answered before any token is looked up.
  if (auto st = m->hostPolicy()(ctx, req->Host); !st) {
    co_return textResponse(403, st.error().message());
  }
  auto data = m->httpToken(ctx, req->URL.Path);
  if (!data) co_return textResponse(404, data.error().message());
  co_return bodyResponse(200, std::move(*data));
}

}  // namespace

// Besides building the handler, this changes the manager through enableHTTP01. The handler keeps a
// raw pointer to the manager, which therefore has to outlive the handler and the requests it has
// started.
http::Handler Manager::HTTPHandler(http::Handler fallback) {
  enableHTTP01();
  if (!fallback) fallback = handleHTTPRedirect;
  Manager* mp = this;
  return [mp, fallback = std::move(fallback)](http::RequestPtr req) {
    // fallback is copied, not moved, because the same handler object serves later requests too.
    return serveChallenge(mp, fallback, std::move(req));
  };
}

boost::asio::awaitable<http::ResponsePtr> handleHTTPRedirect(http::RequestPtr req) {
  if (req->Method != "GET" && req->Method != "HEAD") co_return textResponse(400, "Use HTTPS");
  auto res = http::EmptyResponse(302);
  res->Header.Set("Location", "https://" + stripPort(req->Host) + req->URL.RequestURI());
  co_return res;
}

std::string stripPort(const std::string& hostport) {
  // Only a value that splits cleanly into host and port has a port:
  // "[v6]:p", or "h:p" with exactly one colon.
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return hostport;
    }
    if (hostport.find_first_of("[]", close + 1) != std::string::npos) return hostport;
    host = hostport.substr(1, close - 1);
  } else {
    size_t colon = hostport.find(':');
    // A bare IPv6 address such as "::1" has more than one colon, so no part of it can be taken for
    // a port.
    if (colon == std::string::npos || hostport.find(':', colon + 1) != std::string::npos ||
        hostport.find_first_of("[]") != std::string::npos) {
      return hostport;
    }
    host = hostport.substr(0, colon);
  }
  // The brackets were cut off above and an IPv6 host needs them back: for "[::1]:80", close is 4,
  // host is "::1" and the result is "[::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:443";
  return host + ":443";
}

}  // namespace zolt::autocert
