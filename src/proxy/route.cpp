#include "http/hop_by_hop.h"
#include "log/log_manager.h"
#include "platform/strings.h"
#include "proxy/front_listeners.h"
#include "proxy/pipeline.h"
#include "proxy/request_id.h"
#include "routes/routes.h"

namespace zolt {

std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

Exchange RequestPipeline::Route(http::RequestPtr req) const {
  Exchange ex;
  ex.config = listener_->Config();
  ex.request = std::move(req);
  http::Request& out = *ex.request;

  // The host name without its port; a bracketed IPv6 address without a
  // port stays as it is.
  std::string host = platform::ToLowerASCII(out.Host);
  if (host.find(':') != std::string::npos && !platform::HasSuffix(host, "]")) {
    auto split = SplitHostPort(host);
    host = split ? split->host : std::string();
  }
  if (auto it = listener_->DomainBackAddrs.find(host);
      it != listener_->DomainBackAddrs.end() && !it->second.empty()) {
    ex.backend = it->second.front();
  }
  out.URL.Scheme = listener_->isSSL() ? "https" : "http";
  out.URL.Host = host;
  if (out.URL.Path.empty() || out.URL.Path[0] != '/') out.URL.Path = "/" + out.URL.Path;
  out.Host = host;
  ex.host = std::move(host);

  // A WebSocket handshake keeps what asks for the switch; any other
  // upgrade (h2c) is dropped with the hop-by-hop headers, and the backend
  // answers plain HTTP/1.1.
  ex.upgrade = out.Version >= 11 && http::IsWebSocketUpgrade(out.Header);
  std::string protocol = ex.upgrade ? out.Header.Get("Upgrade") : std::string();
  http::RemoveHopByHopHeaders(out.Header);
  if (ex.upgrade) {
    out.Header.Set("Upgrade", std::move(protocol));
    out.Header.Set("Connection", "Upgrade");
  }
  if (out.ContentLength == 0) out.Body = nullptr;
  ex.client = http::ClientAddressOf(out, ex.config->trustedProxies);
  if (ex.config->RequestID) ex.reported.id = RequestIDOf(out, ex.client);
  // What the JSON lines say of the request, copied only when one of them
  // may be written.
  if (Log().AttackJSON() || Log().AccessJSON()) {
    ex.reported.host = ex.host;
    ex.reported.method = out.Method;
    ex.reported.path = out.URL.Path;
  }
  ex.reported.profile = ex.config->DetectionProfileName();
  return ex;
}

}  // namespace zolt
