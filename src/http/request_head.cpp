#include "http/request_head.h"

#include <string>
#include <vector>

#include "http/wire.h"
#include "platform/strings.h"

namespace zolt::http {

namespace {

// uri-host [":" port]: letters, digits, the other unreserved and the
// sub-delimiter characters, percent escapes, colons and the brackets of an
// IPv6 literal.
bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~%!$&'()*+,;=:[]").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The status a Transfer-Encoding header refuses the request with; 0 when
// the body is plainly chunked. Only chunked is implemented, and it must be
// the one and only coding: anything else leaves the body's end open to
// interpretation.
int TransferCodingRefusal(const HeaderValues& values) {
  std::vector<std::string> codings;
  for (const auto& v : values) {
    for (const auto& part : platform::Split(v, ",")) {
      std::string_view c = part;
      while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
      while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
      if (!c.empty()) codings.push_back(platform::ToLowerASCII(c));
    }
  }
  if (codings.empty() || codings.back() != "chunked") return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return 400;  // chunked twice
  }
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace

RequestHead TakeRequestHead(wire::Parser<true>& parser) {
  RequestHead out;
  auto req = std::make_shared<Request>();
  req->Method = std::move(parser.method);
  req->RequestURI = std::move(parser.target);
  req->Version = parser.version >= 11 ? 11 : 10;
  req->Header = std::move(parser.header);
  const auto refuse = [&out, &req](int status, const char* why) {
    out.refusal = status;
    out.why = why;
    out.method = std::move(req->Method);
    out.target = std::move(req->RequestURI);
    return std::move(out);
  };
  if (const auto* te = req->Header.Values("Transfer-Encoding")) {
    // A message with both framings, or chunked in HTTP/1.0, was made to be
    // read two ways.
    if (req->Version < 11 || req->Header.Has("Content-Length")) {
      return refuse(400, "Transfer-Encoding with Content-Length or in HTTP/1.0");
    }
    const int refusal = TransferCodingRefusal(*te);
    if (refusal != 0) return refuse(refusal, "Transfer-Encoding other than chunked alone");
    if (!parser.chunked()) return refuse(400, "Transfer-Encoding not read as chunked");
  }
  auto url = ParseRequestTarget(req->RequestURI, req->Method);
  const auto* hosts = req->Header.Values("Host");
  const bool badHost = (req->Version >= 11 && !hosts) || (hosts && hosts->size() > 1) ||
                       (hosts && !ValidHost(hosts->front()));
  if (!url) return refuse(400, "malformed request target");
  if (badHost) return refuse(400, "missing, repeated or malformed Host");
  if (req->Method.empty()) return refuse(400, "empty method");
  req->URL = std::move(*url);
  req->Host = !req->URL.Host.empty() ? req->URL.Host : req->Header.Get("Host");
  if (parser.is_done()) {
    req->ContentLength = 0;
  } else {
    auto len = parser.content_length();
    req->ContentLength = len ? static_cast<int64_t>(*len) : -1;
  }
  out.request = std::move(req);
  return out;
}

}  // namespace zolt::http
