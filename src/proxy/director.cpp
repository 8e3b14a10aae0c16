/*
 * Builds a callback that rewrites a request in place for the backend of its host. The scheme is
 * fixed when the callback is made, but the listener is held by pointer and must outlive it.
 */
#include "http/message.h"
#include "platform/strings.h"
#include "proxy/front_listeners.h"
#include "proxy/transport.h"
#include "routes/routes.h"

namespace zolt {

std::function<void(http::Request&)> NewTransportDirector(FrontListener* zolt) {
  std::string scheme = zolt->isSSL() ? "https" : "http";
  return [zolt, scheme](http::Request& req) {
    std::string host = platform::ToLowerASCII(req.Host);
    // A closing "]" marks an IPv6 literal without a port: "[::1]" is kept whole.
    if (host.find(':') != std::string::npos && !platform::HasSuffix(host, "]")) {
      auto split = SplitHostPort(host);
      host = split ? split->host : std::string();
    }
    // Stays empty when the host is unknown or has no addresses.
    std::string backend;
    if (auto it = zolt->DomainBackAddrs.find(host);
        it != zolt->DomainBackAddrs.end() && !it->second.empty()) {
      backend = it->second.front();
    }
    req.URL.Scheme = scheme;
    req.URL.Host = host;
    if (req.URL.Path.empty() || req.URL.Path[0] != '/') req.URL.Path = "/" + req.URL.Path;
    // The round trip reads the backend from here and puts the name back.
    req.Host = backend;
  };
}

}  // namespace zolt
