#include "http/message.h"

#include <algorithm>

#include <boost/url/authority_view.hpp>

#include "platform/host_port.h"
#include "platform/query_escape.h"

namespace zolt::http {

std::string Url::RequestURI() const {
  std::string out;
  AppendRequestURI(out);
  return out;
}

void Url::AppendRequestURI(std::string& out) const {
  out += Path.empty() ? std::string_view("/") : std::string_view(Path);
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
}

std::string Url::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Scheme.empty() || !Host.empty()) {
    out += "//";
    out += Host;
  }
  if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += '/';
  out += Path;
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

namespace {

// The control characters and the blank end a request target on the wire;
// a target made elsewhere (a URL rewritten for a backend) keeps to the
// same rule.
bool HasBlankOrControl(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Splits what follows the authority (or all of an origin-form target):
// the path runs to the first "?", the query is everything after it. A "#"
// is kept where it stands, in the path or in the query: clients do not
// send fragments, and one that does must have its target forwarded as it
// sent it.
//
// The path is refused when an escape in it does not decode, the query
// never: the path is checked in its decoded form, and a path that cannot
// be decoded leaves nothing faithful to check. The query is a list of
// pairs that the checks decode one at a time; a pair that does not decode
// is left out of the parsed query while the rest is still checked, a form
// post refuses such a query itself, and the raw query is forwarded as it
// was received. Refusing it here would take those decisions away from
// the checks.
platform::Status SplitPathAndQuery(std::string_view rest, Url& u) {
  const size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  if (path.find('%') != std::string_view::npos) {
    if (auto decoded = platform::PathUnescape(path); !decoded)
      return platform::Fail(decoded.error().wrap("malformed request target"));
  }
  u.Path = std::string(path);
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
  }
  return {};
}

// scheme ":" at the start of an absolute-form target; its length, 0 when
// there is none.
size_t SchemeLength(std::string_view target) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (target.empty() || !alpha(target[0])) return 0;
  for (size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return i;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Takes "//" and the authority from the start of rest into the host (and
// port) of u; the authority ends at the first "/" or "?".
bool TakeAuthority(std::string_view& rest, Url& u) {
  const size_t end = std::min(rest.find_first_of("/?", 2), rest.size());
  auto a = boost::urls::parse_authority(rest.substr(2, end - 2));
  if (!a) return false;
  u.Host = std::string(a->encoded_host_and_port());
  rest.remove_prefix(end);
  return true;
}

}  // namespace

platform::Result<Url> ParseRequestTarget(std::string_view target, std::string_view method) {
  Url u;
  if (target.empty() || HasBlankOrControl(target))
    return platform::Fail("malformed request target");
  if (target == "*") {
    u.Path = "*";
    return u;
  }
  if (target[0] == '/') {
    if (auto s = SplitPathAndQuery(target, u); !s) return platform::Fail(s.error());
    return u;
  }
  if (method == "CONNECT") {
    // The authority form: the host and port of a tunnel, nothing else.
    const std::string prefixed = "//" + std::string(target);
    std::string_view rest = prefixed;
    if (!TakeAuthority(rest, u) || !rest.empty()) return platform::Fail("malformed request target");
    return u;
  }
  const size_t scheme = SchemeLength(target);
  if (scheme == 0) return platform::Fail("malformed request target");
  u.Scheme = std::string(target.substr(0, scheme));
  std::string_view rest = target.substr(scheme + 1);
  if (rest.starts_with("//")) {
    if (!TakeAuthority(rest, u)) return platform::Fail("malformed request target");
  }
  if (auto s = SplitPathAndQuery(rest, u); !s) return platform::Fail(s.error());
  return u;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string HostOfAddr(std::string_view addr) {
  // An IPv6 address needs its brackets.
  auto split = platform::SplitAddr(addr, platform::BareIPv6::kRefused);
  return split ? std::move(split->host) : std::string();
}

ResponsePtr EmptyResponse(int code) {
  auto res = std::make_shared<Response>();
  res->StatusCode = code;
  res->ContentLength = 0;
  return res;
}

}  // namespace zolt::http
