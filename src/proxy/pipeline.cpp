/*
 * Takes each request of a front listener through its phases and measures the outcome. Serve wraps
 * serve: the inner coroutine finds the answer and fills the host and the access record, the outer
 * one turns them into metrics and a JSON line. Inside, the CSRF check comes before routing, then
 * the request filter may stop the request with a page, and only what passes reaches the backend.
 * From Route on, the phases share one Exchange, whose configuration stays the same if a reload
 * lands.
 */
#include "proxy/pipeline.h"

#include <algorithm>
#include <chrono>

#include "config/configuration.h"
#include "http/hop_by_hop.h"
#include "http/tunnel.h"
#include "inspect/check_upload.h"
#include "log/log_manager.h"
#include "log/logger.h"
#include "metrics/metrics.h"
#include "platform/console.h"
#include "platform/strings.h"
#include "csrf/csrf_token.h"
#include "proxy/front_listeners.h"
#include "report/refusal.h"

namespace zolt {

namespace {

// A configuration that never had its defaults (tests) has the defaults' limits.
int64_t MaxTunnels(const Configuration& config) {
  return config.MaxTunnels > 0 ? config.MaxTunnels : Configuration::kDefaultMaxTunnels;
}

// Null when no place is free, which serve answers with a 503.
std::unique_ptr<http::TunnelPlace> TakeTunnelPlace(const Configuration& config) {
  return http::TunnelPlace::Take(static_cast<size_t>(MaxTunnels(config)));
}

std::chrono::milliseconds TunnelIdleTimeout(const Configuration& config) {
  return config.TunnelIdleTimeout.count() > 0 ? config.TunnelIdleTimeout
                                              : Configuration::kDefaultTunnelIdleTimeout;
}

}  // namespace

// Without a listener the metrics get an empty address and no hosts. Without CSRF options csrf_
// stays empty, and serve skips both the check and the finish; with them a listener is required,
// since the check reads its configuration.
RequestPipeline::RequestPipeline(FrontListener* listener, std::optional<csrf::Options> csrf,
                                 http::ClientOptions backend)
    : listener_(listener), client_(std::move(backend)) {
  if (csrf) csrf_.emplace(std::move(*csrf));
  std::vector<std::string> hosts;
  std::string addr;
  if (listener_) {
    addr = listener_->ListenAddr;
    for (const auto& [host, backends] : listener_->DomainBackAddrs) hosts.push_back(host);
  }
  traffic_ = metrics::RegisterListener(std::move(addr), hosts);
}

namespace {

// The bytes of a head as the records hold it: start line, header lines and
// the blank line; the framing lines the server adds are not in it.
uint64_t HeadBytes(size_t startLine, const http::Header& h) {
  // Two bytes end the start line and two make the blank line. "GET / HTTP/1.1" with "Host: a"
  // gives 14 + 4 + (4 + 2 + 1 + 2) = 27.
  uint64_t n = startLine + 2 + 2;
  for (const auto& e : h.Entries()) {
    for (const auto& v : e.values) n += e.name.size() + 2 + v.size() + 2;
  }
  return n;
}

}  // namespace

boost::asio::awaitable<http::ResponsePtr> RequestPipeline::Serve(http::RequestPtr req) {
  const auto start = std::chrono::steady_clock::now();
  metrics::RequestOutcome outcome;
  // The 10 stands for the two spaces and "HTTP/1.1". A negative length, here and for the answer,
  // counts as no body bytes.
  outcome.receivedBytes =
      HeadBytes(req->Method.size() + req->RequestURI.size() + 10, req->Header) +
      static_cast<uint64_t>(std::max<int64_t>(req->ContentLength, 0));
  // Copied now, because the request is moved into serve before the outcome is filled.
  std::string method = req->Method;
  std::string host;
  AccessRecord record;
  // Taken once, so that filling the record and writing its line agree even if a reload changes the
  // log files meanwhile.
  const auto accessJSON = Log().AccessJSON();
  record.wanted = accessJSON != nullptr;
  http::ResponsePtr res = co_await serve(std::move(req), host, record);
  outcome.host = host;
  outcome.method = method;
  outcome.status = res->StatusCode;
  outcome.duration = std::chrono::steady_clock::now() - start;
  outcome.sentBytes = HeadBytes(15 + http::StatusText(res->StatusCode).size(), res->Header) +
                      static_cast<uint64_t>(std::max<int64_t>(res->ContentLength, 0));
  metrics::CountRequest(*traffic_, outcome);
  if (accessJSON) {
    record.status = res->StatusCode;
    record.bytesIn = outcome.receivedBytes;
    record.bytesOut = outcome.sentBytes;
    record.seconds = std::chrono::duration<double>(outcome.duration).count();
    accessJSON->OutputLater(AccessJSONLine(record));
  }
  co_return res;
}

boost::asio::awaitable<http::ResponsePtr> RequestPipeline::serve(http::RequestPtr req,
                                                                 std::string& host,
                                                                 AccessRecord& record) {
  csrf::Verdict token;
  if (csrf_) {
    // Kept for the whole check: the report of a refusal names the client
    // by the trusted proxies in force.
    const auto config = listener_->Config();
    token = co_await csrf_->Check(req, config->trustedProxies);
    if (token.refusal) {
      // Reported on the attack channel by the check. A form body that broke
      // off is the client's failure, which the server answers and counts.
      if (token.bodyFailure.empty()) {
        metrics::CountRefused(metrics::Refusal::kCSRF);
      } else {
        ReportClientRequestFailure(token.bodyFailure, req->URL.String());
      }
      // No Exchange exists yet, so the record is filled by hand. The host passed to Serve stays
      // empty, and the request is counted without one.
      record.action = "refused";
      record.client = http::ClientAddressOf(*req, config->trustedProxies).IP;
      record.request.host = platform::ToLowerASCII(req->Host);
      record.request.method = req->Method;
      record.request.path = req->URL.Path;
      token.refusal->LowPriority = true;
      co_return token.refusal;
    }
  }

  Exchange ex = Route(std::move(req));
  ex.csrfField = token.field;
  // Only a host with a backend is passed on, so a name that no backend serves here is counted
  // under an empty host.
  if (!ex.backend.empty()) host = ex.host;

  http::ResponsePtr res;
  // An upgrade request holds a place among the tunnels from before its
  // backend is asked until its tunnel ends.
  std::unique_ptr<http::TunnelPlace> place;
  std::optional<Page> page = co_await FilterRequest(ex);
  if (page) {
    res = PageResponse(*page, *ex.config, ex.reported.id);
    res->LowPriority = true;
    record.action = *page == Page::kBlocked ? "blocked"
                    : *page == Page::kNotFound ? "not-found"
                                               : "refused";
  } else if (ex.upgrade && !(place = TakeTunnelPlace(*ex.config))) {
    // Reached only by upgrades that the filter let pass, so a blocked one never takes a place.
    Log().Printf("ERR: MaxTunnels ({}) upgraded connections are open: 503 for {}",
                 MaxTunnels(*ex.config), ex.request->URL.String());
    metrics::CountRefused(metrics::Refusal::kTunnelsFull);
    res = http::EmptyResponse(503);
    record.action = "refused";
  } else {
    PrepareUpstreamRequest(ex);
    const auto called = std::chrono::steady_clock::now();
    auto answer = co_await CallBackend(ex);
    const auto backendTime = std::chrono::steady_clock::now() - called;
    // Failed calls are timed too.
    metrics::ObserveBackend(backendTime);
    if (record.wanted) {
      record.backend = ex.backend;
      record.backendSeconds = std::chrono::duration<double>(backendTime).count();
    }
    // A request both let through and sanitised is recorded as "let-through"; a failed call
    // replaces either below.
    record.action = ex.reported.letThrough ? "let-through"
                    : ex.reported.sanitised ? "sanitised"
                                            : "proxied";
    if (answer) {
      res = std::move(*answer);
      // If the backend declines the upgrade, the place stays in the local pointer and is given up
      // when serve ends.
      if (res->Upgraded) {
        // The place goes with the tunnel.
        res->Upgraded->place = std::move(place);
        res->Upgraded->idleTimeout = TunnelIdleTimeout(*ex.config);
      }
      co_await FilterResponse(ex, *res);
    } else {
      std::string line = FormatLogHeader(Logger::kStdFlags) +
                         "http: proxy error: " + answer.error().message() + "\n";
      platform::WriteAll(2, line);
      // A failure on the client's side also ends in the 502 below, but does not count against the
      // backend.
      if (!http::FailedOnClientSide(answer.error())) {
        metrics::CountBackendError(metrics::ClassifyBackendError(answer.error().message()));
      }
      res = http::EmptyResponse(502);
      record.action = "backend-error";
    }
  }
  if (record.wanted) {
    record.client = ex.client.IP;
    // Moved out last: the page's ID and the action above are read from it.
    record.request = std::move(ex.reported);
  }
  if (res->Upgraded) {
    // The removal takes "Upgrade" away as well, so the protocol is saved first and put back for
    // the client.
    std::string protocol = res->Header.Get("Upgrade");
    http::RemoveHopByHopHeaders(res->Header);
    res->Header.Set("Upgrade", std::move(protocol));
  } else {
    http::RemoveHopByHopHeaders(res->Header);
  }
  for (auto& hint : res->Interim) http::RemoveHopByHopHeaders(hint.Header);

  // Uses the verdict of the check at the start, after the header removal. A CSRF refusal has
  // returned long before and does not pass here.
  if (csrf_) csrf::Protection::Finish(*res, token);
  co_return res;
}

// The CSRF options and the backend timeout are read once here and hold until the listener starts
// again. The handler shares ownership of the pipeline but the pipeline has only a bare pointer to
// the listener, which must outlive it.
http::Handler NewRequestPipeline(FrontListener* listener) {
#ifdef ZOLT_BENCH_NO_INSPECTION
  Log().Print("NOTE: this zolt was built without request inspection, for benchmarks only");
#endif
  auto config = listener->Config();
  std::optional<csrf::Options> csrf;
  if (config->IsCSRF()) {
    // The secret of this start; a reload does not change it.
    csrf.emplace();
    csrf->key = csrf::SetupSecret(config->CSRFSecret);
    csrf->fieldName = config->CSRFField;
    csrf->maxMultipartBytes = UploadLimitBytes(*config);
    csrf->tls = listener->isSSL();
  }
  http::ClientOptions backend;
  // Zero leaves the client's own default in place.
  if (config->BackendHeaderTimeout.count() > 0) {
    backend.ResponseHeaderTimeout = config->BackendHeaderTimeout;
  }
  auto pipeline = std::make_shared<RequestPipeline>(listener, std::move(csrf), backend);
  // The coroutine works on the pipeline through a bare this, so the handler must be kept until its
  // answers are done.
  return [pipeline](http::RequestPtr req) { return pipeline->Serve(std::move(req)); };
}

}  // namespace zolt
