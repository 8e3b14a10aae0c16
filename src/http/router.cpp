/*
 * Answers a request from the first source that applies: a redirect for an unclean path, then the
 * routes in insertion order, then an empty 404. Nothing locks the route list, so add routes before
 * requests are served concurrently.
 */
#include "http/router.h"

#include "http/clean_path.h"
#include "platform/strings.h"

namespace zolt::http {

void Router::HandlePrefix(std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(prefix), false, std::move(handler)});
}

void Router::HandleSegment(std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(prefix), true, std::move(handler)});
}

ResponsePtr CleanPathRedirect(const Request& req) {
  if (req.Method == "CONNECT" || IsCleanPath(req.URL.Path)) return nullptr;
  std::string clean = CleanPath(req.URL.Path);
  // Redirecting to an identical path would make the client loop, so such a request goes on to the
  // routes.
  if (clean == req.URL.Path) return nullptr;
  Url target = req.URL;
  target.Path = clean;
  auto res = EmptyResponse(301);
  res->Header.Set("Location", target.String());
  return res;
}

namespace {

// Takes res by value because the body runs only when awaited, after Serve has returned.
boost::asio::awaitable<ResponsePtr> Answer(ResponsePtr res) {
  co_return res;
}

}  // namespace

// Not a coroutine itself: the route's handler answers the request without
// one more frame and resumption in between.
boost::asio::awaitable<ResponsePtr> Router::Serve(RequestPtr req) const {
  if (auto redirect = CleanPathRedirect(*req)) return Answer(std::move(redirect));
  const std::string& path = req->URL.Path;
  for (const auto& route : routes_) {
    if (!platform::HasPrefix(path, route.prefix)) continue;
    if (route.oneSegment) {
      std::string_view rest = std::string_view(path).substr(route.prefix.size());
      // With prefix "/a/", "/a/x" matches; "/a/" and "/a/x/y" fall through to later routes.
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    }
    return route.handler(std::move(req));
  }
  return Answer(EmptyResponse(404));
}

}  // namespace zolt::http
