#include "csrf/protection.h"

#include <boost/asio/awaitable.hpp>

#include "csrf/csrf_token.h"
#include "detect/injection_detector.h"
#include "http/body.h"
#include "http/client_address.h"
#include "platform/cookies.h"
#include "platform/media_type.h"
#include "platform/multipart.h"
#include "platform/url_values.h"
#include "report/attack.h"

namespace zolt::csrf {

namespace {

bool SafeMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

std::optional<std::string> CookieToken(const http::Request& req, const Options& o) {
  const auto* lines = req.Header.Values("Cookie");
  if (!lines) return std::nullopt;
  std::vector<platform::Cookie> cookies;
  for (const auto& line : *lines) platform::AppendCookies(line, cookies);
  for (const auto& c : cookies) {
    if (c.Name != o.fieldName) continue;
    if (auto token = DecodeCookie(o.key, o.fieldName, c.Value)) return token;
  }
  return std::nullopt;
}

// The token sent in the form field, from a URL-encoded or multipart body.
// The body is read (bounded) and put back, so the checks behind still see it.
// failure: why the body broke off on the client's side, when it did.
boost::asio::awaitable<std::string> FormToken(http::Request& req, const Options& o,
                                              std::string& failure) {
  if (!req.Body) co_return std::string();
  auto type = platform::ParseMediaType(req.Header.Get("Content-Type"));
  if (!type) co_return std::string();
  bool urlencoded = type->type == "application/x-www-form-urlencoded";
  bool multipart = type->type == "multipart/form-data";
  if (!urlencoded && !multipart) co_return std::string();
  // The body is read once into memory and put back, so that the checks
  // behind (the form and upload checks) read the same bytes.
  const size_t limit = multipart ? o.maxMultipartBytes : o.maxFormBytes;
  auto body = co_await http::ReadAll(*req.Body, limit);
  if (!body) {
    if (!body.error().Is(http::BodyTooLarge())) failure = body.error().message();
    // An unreadable or oversized body carries no usable token; what was
    // read is gone, so nothing further may read a half body as whole.
    req.Body = std::make_shared<http::StringBody>(std::string());
    req.ContentLength = 0;
    co_return std::string();
  }
  std::string token;
  if (urlencoded) {
    token = platform::ParseQuery(*body).Get(o.fieldName);
  } else if (auto b = type->params.find("boundary"); b != type->params.end()) {
    platform::MultipartReader reader(*body, b->second);
    for (;;) {
      auto part = reader.NextPart();
      if (!part || !*part) break;
      if ((*part)->FormName() == o.fieldName && (*part)->FileName().empty()) {
        token = (*part)->content;
        break;
      }
    }
  }
  req.ContentLength = static_cast<int64_t>(body->size());
  req.Body = std::make_shared<http::StringBody>(std::move(*body));
  co_return token;
}

}  // namespace

std::string CookieHeader(const Options& o, const std::string& value) {
  std::string cookie = o.fieldName + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
  if (o.tls) cookie += "; Secure";
  return cookie;
}

boost::asio::awaitable<Verdict> Protection::Check(http::RequestPtr req,
                                                  const platform::IPSet& trusted) const {
  const Options& o = options_;
  Verdict verdict;
  auto realToken = CookieToken(*req, o);
  bool newCookie = !realToken;
  if (newCookie) realToken = NewRealToken();
  if (newCookie) {
    verdict.setCookie = CookieHeader(o, EncodeCookie(o.key, o.fieldName, *realToken));
  }

  if (!SafeMethod(req->Method)) {
    std::string sent = req->Header.Get("X-" + o.fieldName);
    if (sent.empty()) sent = co_await FormToken(*req, o, verdict.bodyFailure);
    if (newCookie || !Matches(sent, *realToken)) {
      Report("CSRF", http::ClientAddressOf(*req, trusted), newDetector("CSRF", "csrf", 10, "bad csrf"),
             nullptr);
      verdict.refusal = http::EmptyResponse(200);
      if (newCookie) verdict.refusal->Header.Add("Set-Cookie", verdict.setCookie);
      co_return verdict;
    }
  }
  verdict.field = TokenField(o.fieldName, MaskToken(*realToken));
  co_return verdict;
}

void Protection::Finish(http::Response& res, const Verdict& verdict) {
  if (!verdict.setCookie.empty()) res.Header.Add("Set-Cookie", verdict.setCookie);
  res.Header.Add("Vary", "Cookie");
}

}  // namespace zolt::csrf
