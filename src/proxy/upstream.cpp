#include "config/configuration.h"
#include "log/log_manager.h"
#include "platform/strings.h"
#include "proxy/pipeline.h"
#include "report/refusal.h"

namespace zolt {

std::optional<bool> RequestPipeline::backendSSL(const std::string& key) const {
  std::lock_guard<std::mutex> lock(sslMu_);
  auto it = backendHostSSL_.find(key);
  if (it == backendHostSSL_.end()) return std::nullopt;
  return it->second;
}

void RequestPipeline::setBackendSSL(const std::string& key, bool ssl) {
  std::lock_guard<std::mutex> lock(sslMu_);
  backendHostSSL_[key] = ssl;
}

boost::asio::awaitable<bool> RequestPipeline::probeTLS(std::string backendAddr) {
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

boost::asio::awaitable<platform::Result<http::ResponsePtr>> RequestPipeline::CallBackend(
    Exchange& ex) {
  const http::RequestPtr& req = ex.request;
  // Only a TLS front listener speaks TLS to its backends, and only to those
  // that answer over TLS, as probed once per public host and backend.
  if (req->TLS && platform::HasPrefix(req->URL.String(), "https")) {
    std::string key = req->URL.Host + "->" + ex.backend;
    auto speaksTLS = backendSSL(key);
    if (!speaksTLS) {
      bool probed = co_await probeTLS(ex.backend);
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
    dial.Verify = !ex.config->InsecureSkipVerify;
  }
  auto res = co_await client_.Do(req, ex.backend, dial);
  if (!res) {
    // A body that broke off on the client's side is no failure of the
    // backend's: the server answers the client for it.
    if (http::FailedOnClientSide(res.error())) {
      ReportClientRequestFailure(res.error().message(), req->URL.String());
    } else {
      Log().Printf("BACKEND RESPONSE: {} -- {}\n", res.error().message(), req->URL.String());
    }
    co_return platform::Fail(res.error());
  }
  co_return std::move(*res);
}

}  // namespace zolt
