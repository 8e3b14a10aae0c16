/*
 * Turns a backend's response into what the client gets: headers first, then the body unless it is
 * to be kept. The header changes therefore also reach static assets and ranged downloads, and they
 * stand even when the body step fails. The body step itself is Transport::ModifyResponseBody,
 * whose error is passed up with a prefix.
 */
#include <algorithm>
#include <iterator>

#include <boost/asio/awaitable.hpp>

#include "config/configuration.h"
#include "platform/strings.h"
#include "proxy/front_listeners.h"
#include "proxy/transport.h"

namespace zolt {

void setHeaderIfNot(http::Header& h, std::string_view name, std::string_view value) {
  h.SetIfEmpty(name, value);
}

void Transport::ModifyResponseHeaders(http::Response* res) const {
  if (!res) return;
  auto& h = res->Header;
  // One pass; the names as the header stores them (X-AspNet-Version is kept
  // as X-Aspnet-Version).
  static constexpr std::string_view kRevealing[] = {"Server", "X-Powered-By", "X-Aspnet-Version",
                                                    "X-Aspnetmvc-Version"};
  // The match is exact, case included, so a name added to the list must use the stored spelling.
  h.DelIf([](const http::Header::Entry& e) {
    return std::find(std::begin(kRevealing), std::end(kRevealing), e.name) != std::end(kRevealing);
  });
  // Replaces a value from the backend, while the headers below leave the backend's own in place.
  h.Set("X-Zolt", "01111010011011110110110001110100");
  setHeaderIfNot(h, "X-Frame-Options", "SAMEORIGIN");
  // Names in their canonical spelling, as the client sees them.
  setHeaderIfNot(h, "X-Xss-Protection", "1; mode=block");
  setHeaderIfNot(h, "X-Content-Type-Options", "nosniff");
  setHeaderIfNot(h, "Referrer-Policy", "no-referrer");
  // A browser that accepts this header insists on HTTPS for 368 days (31795200 / 86400), hence the
  // condition.
  if (zolt->Config()->AlwaysHTTPS) {
    setHeaderIfNot(h, "Strict-Transport-Security", "max-age=31795200");
  }
}

bool KeepsBody(const http::Response& res, std::string_view requestPath) {
  const std::string_view type = res.Header.Get("Content-Type");
  const std::string_view ranges = res.Header.Get("Accept-Ranges");
  if ((type == "application/octet-stream" || type == "application/x-msdos-program") &&
      !ranges.empty() && ranges != "0") {
    return true;
  }
  // Only the last path segment counts: "/v1.2/app" has no extension there, while "/a/site.min.JS"
  // yields ".js" and is kept.
  auto slash = requestPath.rfind('/');
  std::string_view last =
      slash == std::string_view::npos ? requestPath : requestPath.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = platform::ToLowerASCII(last.substr(dot));
  static constexpr std::string_view kStatic[] = {".css", ".less", ".scss",  ".ico",
                                                 ".js",  ".woff", ".woff2", ".png",
                                                 ".jpg", ".jpeg", ".gif",   ".ttf"};
  for (auto s : kStatic) {
    if (ext == s) return true;
  }
  return false;
}

boost::asio::awaitable<platform::Status> Transport::ModifyResponse(http::Response* res,
                                                                   std::string backendAddr) const {
  if (!res) co_return platform::Status{};
  ModifyResponseHeaders(res);
  // Without a request the path is empty, so only the ranged download test can keep the body.
  if (KeepsBody(*res, res->Request ? std::string_view(res->Request->URL.Path) : std::string_view()))
    co_return platform::Status{};
  // On failure the response already holds an empty body or one whose reading fails.
  auto st = co_await ModifyResponseBody(res, backendAddr);
  if (!st) co_return platform::Fail(st.error().wrap("ModifyResponseBody"));
  co_return platform::Status{};
}

}  // namespace zolt
