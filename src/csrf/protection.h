// The CSRF protection of a listener, the first phase of its request
// pipeline: requests with an unsafe method pass only with a token that
// matches the signed cookie.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "platform/ip_set.h"

namespace zolt::csrf {

struct Options {
  std::string key;        // the authentication key (32 characters or more)
  std::string fieldName;  // form field and cookie name; the header is "X-" + fieldName
  // The most bytes of a URL-encoded or multipart body read to find the form
  // field (the same bounds the request checks use, so a body the checks
  // accept is never cut here).
  size_t maxFormBytes = 10u << 20;
  size_t maxMultipartBytes = 5u << 20;
  // Whether the listener speaks TLS: only then is the cookie "Secure" (a
  // browser drops a Secure cookie that comes over plain HTTP).
  bool tls = false;
};

// The Set-Cookie value for a cookie of the protection: valid for the whole
// site, kept from scripts, sent along on top-level navigation only.
std::string CookieHeader(const Options& o, const std::string& value);

// What the protection decided for one request.
struct Verdict {
  // The answer to a refused request (reported, vector "CSRF"): an empty
  // status-200 response. Null when the request passes.
  http::ResponsePtr refusal;
  // The rendered token field that the response's forms get.
  std::string field;
  // The cookie of a client that had no valid one ("" when it had).
  std::string setCookie;
  // Why the form body, read for its token, broke off on the client's side
  // ("" when it did not): the server answers such a request itself.
  std::string bodyFailure;
};

class Protection {
 public:
  explicit Protection(Options options) : options_(std::move(options)) {}

  // Reads the token of an unsafe request from its header or its form body
  // (a form body is read bounded and put back for the checks behind).
  // trusted: the proxies whose "X-Forwarded-For" names the client of a
  // report; it must outlive the check.
  boost::asio::awaitable<Verdict> Check(http::RequestPtr req,
                                        const platform::IPSet& trusted) const;
  // The response of a passed request gets "Vary: Cookie" and, when the
  // client had no valid one, the cookie.
  static void Finish(http::Response& res, const Verdict& verdict);

 private:
  Options options_;
};

}  // namespace zolt::csrf
