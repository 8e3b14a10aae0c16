#include "http/message.h"

#include <array>

#include <boost/url/parse.hpp>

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
  if (!Fragment.empty()) {
    out += '#';
    out += Fragment;
  }
  return out;
}

namespace {

// Letters, digits, the other unreserved and the sub-delimiter characters,
// ":", "@", "/" and "?": an origin-form target of these alone is valid
// without a closer look. Anything else (escapes included) goes to the full
// parser.
constexpr auto kPlainTargetChar = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/?")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsPlainOriginForm(std::string_view target) {
  for (unsigned char c : target) {
    if (!kPlainTargetChar[c]) return false;
  }
  return true;
}

}  // namespace

platform::Result<Url> ParseRequestTarget(std::string_view target) {
  Url u;
  if (target == "*") {
    u.Path = "*";
    return u;
  }
  if (!target.empty() && target[0] == '/' && IsPlainOriginForm(target)) {
    // The path runs to the first "?", the query from there to the end.
    const size_t q = target.find('?');
    u.Path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) {
      u.RawQuery = std::string(target.substr(q + 1));
      u.ForceQuery = u.RawQuery.empty();
    }
    return u;
  }
  if (!target.empty() && target[0] == '/') {
    auto r = boost::urls::parse_origin_form(target);
    if (!r) return platform::Fail("malformed request target");
    u.Path = std::string(r->encoded_path());
    if (r->has_query()) {
      u.RawQuery = std::string(r->encoded_query());
      u.ForceQuery = u.RawQuery.empty();
    }
    return u;
  }
  auto r = boost::urls::parse_absolute_uri(target);
  if (!r) return platform::Fail("malformed request target");
  u.Scheme = std::string(r->scheme());
  u.Host = std::string(r->encoded_host_and_port());
  u.Path = std::string(r->encoded_path());
  if (r->has_query()) {
    u.RawQuery = std::string(r->encoded_query());
    u.ForceQuery = u.RawQuery.empty();
  }
  return u;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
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
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return "";  // an IPv6 address needs its brackets
  }
  return std::string(host);
}

ResponsePtr EmptyResponse(int code) {
  auto res = std::make_shared<Response>();
  res->StatusCode = code;
  res->ContentLength = 0;
  return res;
}

}  // namespace zolt::http
