#include <algorithm>

#include "detect/injection_detector.h"
#include "inspect/http_inspection.h"
#include "log/log_manager.h"
#include "log/log_text.h"
#include "proxy/pipeline.h"
#include "metrics/metrics.h"
#include "report/attack.h"
#include "report/refusal.h"
#include "report/statistics.h"

namespace zolt {

namespace {

bool Listed(const std::vector<std::string>* list, const std::string& addr) {
  if (!list) return false;
  return std::find(list->begin(), list->end(), addr) != list->end();
}

// "[ip; direct] METHOD uri", the method padded to four characters. The
// address and the target come from the client: escaped, so that neither
// can start a line of its own.
std::string RequestLine(const http::Request& req, const http::ClientAddress& client) {
  std::string line;
  line.reserve(client.IP.size() + client.Direct.size() + req.Method.size() +
               req.RequestURI.size() + 10);
  line.append("[");
  AppendEscapedForLog(line, client.IP);
  line.append("; ").append(client.Direct).append("] ").append(req.Method);
  if (req.Method.size() < 4) line.append(4 - req.Method.size(), ' ');
  line.append(" ");
  AppendEscapedForLog(line, req.RequestURI);
  return line;
}

}  // namespace

boost::asio::awaitable<std::optional<Page>> RequestPipeline::FilterRequest(Exchange& ex) const {
  Stats().IncTotalRequests();
  const http::Request& req = *ex.request;
  // The certificate manager's own trigger never reaches a backend.
  if (req.Header.Get("X-Autocert") == "Trigger") {
    ReportRefusal(metrics::Refusal::kAutocertTrigger, ex.client, req.Method, req.RequestURI,
                  "the certificate manager's trigger header from a client");
    co_return Page::kBlocked;
  }

  if (ex.backend.empty()) {
    Report("DOMAIN", ex.client, newDetector("DOMAIN", ex.host, 20, WithoutBrackets(ex.host)),
           nullptr, false, &ex.reported);
    metrics::CountRefused(metrics::Refusal::kUnknownHost);
    co_return Page::kNotFound;
  }

  const auto* blacklist = ex.config->IP.get("Blacklist");
  const bool directListed = Listed(blacklist, ex.client.Direct);
  if (directListed || Listed(blacklist, ex.client.IP)) {
    const std::string& banned = directListed ? ex.client.Direct : ex.client.IP;
    Report("DOMAIN", ex.client, newDetector("IP", banned, 100, "banned " + banned), nullptr, false,
           &ex.reported);
    metrics::CountRefused(metrics::Refusal::kBlacklisted);
    co_return Page::kBlocked;
  }

#ifdef ZOLT_BENCH_NO_INSPECTION
  // The benchmark build that measures the proxy path alone.
#else
  platform::Status checked =
      co_await InspectHTTPRequest(ex.request, ex.config, ex.client, &ex.reported);
  if (!checked) {
    co_return checked.error().Is(UnsupportedBodyCoding()) ? Page::kUnsupportedCoding
                                                          : Page::kBlocked;
  }
#endif

  // Written by the channel's own thread: the request does not wait for it.
  Log().OutputLater(RequestLine(req, ex.client));
  co_return std::nullopt;
}

}  // namespace zolt
