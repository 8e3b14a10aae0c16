#include "http/router.h"

#include "http/clean_path.h"
#include "platform/strings.h"

namespace zolt::http {

void Router::HandlePrefix(std::string prefix, Handler handler) {
  routes_.emplace_back(std::move(prefix), std::move(handler));
}

ResponsePtr CleanPathRedirect(const Request& req) {
  if (req.Method == "CONNECT") return nullptr;
  std::string clean = CleanPath(req.URL.Path);
  if (clean == req.URL.Path) return nullptr;
  Url target = req.URL;
  target.Path = clean;
  target.Fragment.clear();
  auto res = EmptyResponse(301);
  res->Header.Set("Location", target.String());
  return res;
}

boost::asio::awaitable<ResponsePtr> Router::Serve(RequestPtr req) const {
  if (auto redirect = CleanPathRedirect(*req)) co_return redirect;
  for (const auto& [prefix, handler] : routes_) {
    if (platform::HasPrefix(req->URL.Path, prefix)) co_return co_await handler(req);
  }
  co_return EmptyResponse(404);
}

}  // namespace zolt::http
