#include "proxy/transport.h"

#include <boost/asio/awaitable.hpp>

#include "config/configuration.h"
#include "detect/injection_detector.h"
#include "http/body.h"
#include "http/reverse_proxy.h"
#include "inspect/http_inspection.h"
#include "log/log_manager.h"
#include "log/log_text.h"
#include "platform/strings.h"
#include "proxy/front_listeners.h"
#include "report/attack.h"
#include "report/statistics.h"
#include "report/user.h"

namespace zolt {

namespace {

bool Listed(const std::vector<std::string>* list, const std::string& addr) {
  if (!list) return false;
  return std::find(list->begin(), list->end(), addr) != list->end();
}

std::string WithoutBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The answer to a form or upload body that the checks cannot read for its
// content coding: not an attack, a request this proxy does not take; it
// names the codings it does take.
http::ResponsePtr UnsupportedCoding() {
  const std::string text = "415 " + std::string(http::StatusText(415));
  auto res = std::make_shared<http::Response>();
  res->StatusCode = 415;
  res->Header.Set("Content-Type", "text/plain; charset=utf-8");
  res->Header.Set("Accept-Encoding", "gzip, deflate");
  res->ContentLength = static_cast<int64_t>(text.size());
  res->Body = std::make_shared<http::StringBody>(text);
  return res;
}

}  // namespace

Transport::Transport(FrontListener* z) : zolt(z) {}

std::optional<bool> Transport::backendSSL(const std::string& key) const {
  std::lock_guard<std::mutex> lock(sslMu_);
  auto it = mBackendHostSSL.find(key);
  if (it == mBackendHostSSL.end()) return std::nullopt;
  return it->second;
}

void Transport::setBackendSSL(const std::string& key, bool ssl) {
  std::lock_guard<std::mutex> lock(sslMu_);
  mBackendHostSSL[key] = ssl;
}

boost::asio::awaitable<platform::Status> Transport::CheckRequest(http::RequestPtr req) {
  // One configuration for the whole pipeline, even if a reload lands meanwhile.
  std::shared_ptr<const Configuration> config = zolt->Config();
#ifdef ZOLT_BENCH_NO_INSPECTION
  // The benchmark build that measures the proxy path alone.
  co_return platform::Status{};
#endif
  platform::Status verdict = co_await InspectHTTPRequest(std::move(req), std::move(config));
  co_return verdict;
}

boost::asio::awaitable<platform::Result<http::ResponsePtr>> Transport::RoundTrip(
    http::RequestPtr req) {
  // 1.
  Stats().IncTotalRequests();
  // 2.
  if (req->Header.Get("X-Autocert") == "Trigger") {  // X-AutoCert, in canonical spelling
    co_return ErrorResponse(platform::Error("response for autocert trigger"));
  }
  // 3.
  std::string backend = req->Host;
  req->Host = req->URL.Host;
  // 4.
  if (backend.empty()) {
    Report("DOMAIN", req, newDetector("DOMAIN", req->Host, 20, WithoutBrackets(req->URL.Host)),
           nullptr);
    co_return ErrorResponse(platform::Error(std::string(http::StatusText(404))));
  }
  // 5.
  auto [ip, direct] = reqIPAddress(*req);
  // 6.
  auto config = zolt->Config();
  const auto* blacklist = config->IP.get("Blacklist");
  bool directListed = Listed(blacklist, direct);
  if (directListed || Listed(blacklist, ip)) {
    std::string banned = directListed ? direct : ip;
    Report("DOMAIN", req, newDetector("IP", banned, 100, "banned " + banned), nullptr);
    co_return ErrorResponse(platform::Error(std::string(http::StatusText(403))));
  }
  // 7.
  auto checked = co_await CheckRequest(req);
  if (!checked && checked.error().Is(UnsupportedBodyCoding())) co_return UnsupportedCoding();
  if (!checked) co_return ErrorResponse(checked.error());
  // 8.
  // Written by the channel's own thread: the request does not wait for it.
  // "[ip; direct] METHOD uri", the method padded to four characters.
  std::string line;
  line.reserve(ip.size() + direct.size() + req->Method.size() + req->RequestURI.size() + 10);
  // The address and the target come from the client: escaped, so that
  // neither can start a line of its own.
  line.append("[");
  AppendEscapedForLog(line, ip);
  line.append("; ").append(direct).append("] ").append(req->Method);
  if (req->Method.size() < 4) line.append(4 - req->Method.size(), ' ');
  line.append(" ");
  AppendEscapedForLog(line, req->RequestURI);
  Log().OutputLater(line);
  // 9.
  ModifyRequestHeaders(*req);
  // 10.
  req->Header.Add("X-Real-Ip", ip);
  if (ip != direct) req->Header.Add("X-Forwarded-For", direct);
  // 11.
  auto res = co_await BackendResponse(req, backend);
  if (!res) co_return platform::Fail(res.error());
  // 12. A body-rewriting failure has already decided what the client gets.
  (void)co_await ModifyResponse(res->get(), backend);
  co_return std::move(*res);
}

boost::asio::awaitable<bool> Transport::probeTLS(std::string backendAddr) {
  auto probe = std::make_shared<http::Request>();
  probe->Method = "GET";
  probe->URL.Scheme = "https";
  probe->URL.Host = backendAddr;
  probe->URL.Path = "/";
  probe->Host = backendAddr;
  // The probe only asks whether TLS is spoken at all; verification comes
  // with the real request.
  http::TLSDial dial{true, http::HostOfAddr(backendAddr), false};
  auto answer = co_await client_.Do(probe, backendAddr, dial);
  // The answer itself is of no interest; dropping it closes its connection.
  co_return answer.has_value();
}

boost::asio::awaitable<platform::Result<http::ResponsePtr>> Transport::BackendResponse(
    http::RequestPtr req, std::string backendAddr) {
  auto config = zolt->Config();
  // 2. Only a TLS front listener speaks TLS to its backends, and only to
  // those that answer over TLS, as probed once per public host and backend.
  if (req->TLS && platform::HasPrefix(req->URL.String(), "https")) {
    std::string key = req->URL.Host + "->" + backendAddr;
    auto speaksTLS = backendSSL(key);
    if (!speaksTLS) {
      bool probed = co_await probeTLS(backendAddr);
      setBackendSSL(key, probed);
      speaksTLS = probed;
    }
    if (!*speaksTLS) {
      std::string text = req->URL.String();
      if (auto at = text.find("https://"); at != std::string::npos) text.replace(at, 8, "http://");
      auto plain = http::ParseRequestTarget(text);
      if (!plain) {
        Log().Printf("ERR: new backend url: {}", plain.error().message());
        co_return platform::Fail(plain.error());
      }
      req->URL = std::move(*plain);
    }
  }
  http::TLSDial dial;
  if (req->URL.Scheme == "https") {
    dial.Enabled = true;
    // The backend must prove to be the public host the client asked for.
    dial.ServerName = WithoutBrackets(req->URL.Host);
    dial.Verify = !config->InsecureSkipVerify;
  }
  // 3.
  auto res = co_await client_.Do(req, backendAddr, dial);
  // 4.
  if (!res) {
    if (res.error().message() != "context canceled") {
      Log().Printf("BACKEND RESPONSE: {} -- {}\n", res.error().message(), req->URL.String());
    }
    co_return platform::Fail(res.error());
  }
  co_return std::move(*res);
}

http::Handler NewTransport(FrontListener* zolt) {
#ifdef ZOLT_BENCH_NO_INSPECTION
  Log().Print("NOTE: this zolt was built without request inspection, for benchmarks only");
#endif
  auto transport = std::make_shared<Transport>(zolt);
  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->Director = NewTransportDirector(zolt);
  proxy->RoundTrip = [transport](http::RequestPtr req) {
    return transport->RoundTrip(std::move(req));
  };
  return [proxy](http::RequestPtr req) { return proxy->Serve(std::move(req)); };
}

}  // namespace zolt
