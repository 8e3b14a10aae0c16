/*
 * Serves the two admin paths, /metrics and /healthz, and answers 404 for the rest. The handler
 * that NewAdminHandler returns passes each request to the Serve coroutine, where Answer picks the
 * status and text and TextResponse builds the response. Nothing is cached: the metrics are
 * rendered and the health callback is asked anew for each request that needs them.
 */
#include "metrics/admin.h"

#include <memory>
#include <string>

#include "http/body.h"
#include "metrics/metrics.h"

namespace zolt::metrics {

namespace {

http::ResponsePtr TextResponse(int code, std::string contentType, std::string text) {
  auto res = std::make_shared<http::Response>();
  res->StatusCode = code;
  res->Header.Set("Content-Type", std::move(contentType));
  res->Header.Set("Cache-Control", "no-store");
  // The length must be read before the next line moves text into the body.
  res->ContentLength = static_cast<int64_t>(text.size());
  res->Body = std::make_shared<http::StringBody>(std::move(text));
  return res;
}

http::ResponsePtr Answer(const http::Request& req, const std::function<Health()>& health) {
  const std::string& path = req.URL.Path;
  const bool known = path == "/metrics" || path == "/healthz";
  if (!known) return TextResponse(404, "text/plain; charset=utf-8", "404 page not found\n");
  // The path is judged first, so a POST to an unknown path gets 404 and only a known one gets 405
  // with its Allow header.
  if (req.Method != "GET" && req.Method != "HEAD") {
    auto res = TextResponse(405, "text/plain; charset=utf-8", "method not allowed\n");
    res->Header.Set("Allow", "GET, HEAD");
    return res;
  }
  if (path == "/metrics") return TextResponse(200, kExpositionContentType, Render());
  // An empty health function counts as starting, which gives 503 instead of a call that would
  // throw.
  switch (health ? health() : Health::kStarting) {
    case Health::kUp:
      return TextResponse(200, "text/plain; charset=utf-8", "ok");
    case Health::kStopping:
      return TextResponse(503, "text/plain; charset=utf-8", "stopping");
    case Health::kStarting:
      break;
  }
  return TextResponse(503, "text/plain; charset=utf-8", "starting");
}

// Both pointers are taken by value so that the coroutine frame owns them: the body may first run
// after the handler's call has returned, when references could dangle.
boost::asio::awaitable<http::ResponsePtr> Serve(std::shared_ptr<std::function<Health()>> health,
                                                http::RequestPtr req) {
  co_return Answer(*req, *health);
}

}  // namespace

http::Handler NewAdminHandler(std::function<Health()> health) {
  auto shared = std::make_shared<std::function<Health()>>(std::move(health));
  return [shared](http::RequestPtr req) { return Serve(shared, std::move(req)); };
}

}  // namespace zolt::metrics
