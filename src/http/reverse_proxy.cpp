/*
 * Forwards a request to a backend and returns the answer, dropping from both the header fields
 * that concern a single connection. Serve makes its changes on a copy of the request, which then
 * goes through RoundTrip; a failed round trip is logged to standard error and answered with 502.
 */
#include "http/reverse_proxy.h"

#include <algorithm>
#include <iterator>

#include "log/logger.h"
#include "platform/console.h"
#include "platform/strings.h"

namespace zolt::http {

void RemoveHopByHopHeaders(Header& h) {
  if (const auto* conn = h.Values("Connection")) {
    // The names are copied first, since Del changes the header that conn points into. "Connection:
    // close, X-A" removes the field X-A as well as Connection itself.
    std::vector<std::string> named;
    for (const auto& v : *conn) {
      for (const auto& part : platform::Split(v, ",")) {
        auto name = platform::TrimSpace(part);
        if (!name.empty()) named.emplace_back(name);
      }
    }
    for (const auto& name : named) h.Del(name);
  }
  static constexpr std::string_view kHop[] = {"Connection",
                                              "Proxy-Connection",
                                              "Keep-Alive",
                                              "Proxy-Authenticate",
                                              "Proxy-Authorization",
                                              "Te",
                                              "Trailer",
                                              "Transfer-Encoding",
                                              "Upgrade"};
  // One pass over the entries; their names are canonical, as these are.
  h.DelIf([](const Header::Entry& e) {
    return std::find(std::begin(kHop), std::end(kHop), e.name) != std::end(kHop);
  });
}

void AppendForwardedFor(Header& h, std::string_view ip) {
  std::string value(ip);
  // Several fields become one: "a" and "b, c" with the ip "d" give "a, b, c, d".
  if (const auto* prior = h.Values("X-Forwarded-For"); prior && !prior->empty()) {
    std::string joined;
    for (const auto& v : *prior) joined.append(v).append(", ");
    value = joined + value;
  }
  h.Set("X-Forwarded-For", std::move(value));
}

boost::asio::awaitable<ResponsePtr> ReverseProxy::Serve(RequestPtr req) const {
  auto out = std::make_shared<Request>(*req);  // shares the body
  if (Director) Director(*out);
  // Runs after Director, so that hop-by-hop fields it sets go too, and before AppendForwardedFor,
  // so that a Connection field naming X-Forwarded-For cannot remove the address added below.
  RemoveHopByHopHeaders(out->Header);
  if (out->ContentLength == 0) out->Body = nullptr;
  if (auto ip = HostOfAddr(out->RemoteAddr); !ip.empty()) AppendForwardedFor(out->Header, ip);

  auto res = co_await RoundTrip(out);
  if (!res) {
    std::string line =
        FormatLogHeader(Logger::kStdFlags) + "http: proxy error: " + res.error().message() + "\n";
    platform::WriteAll(2, line);
    co_return EmptyResponse(502);
  }
  ResponsePtr response = std::move(*res);
  RemoveHopByHopHeaders(response->Header);
  co_return response;
}

}  // namespace zolt::http
