// The URL router in front of each listener's handler chain: a request whose
// path is not in clean form gets a 301 to the cleaned path (query and a
// trailing slash kept); every other request goes to the first route whose
// path prefix it matches.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/handler.h"

namespace zolt::http {

class Router {
 public:
  // Routes are tried in the order they were added; "/" matches every path.
  void HandlePrefix(std::string prefix, Handler handler);
  // Matches prefix followed by exactly one non-empty path segment (no
  // further "/"), as a "{key}" variable at the end of a pattern does.
  void HandleSegment(std::string prefix, Handler handler);

  boost::asio::awaitable<ResponsePtr> Serve(RequestPtr req) const;

 private:
  struct Route {
    std::string prefix;
    bool oneSegment = false;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// The redirect for an unclean path, or null when the path is clean.
ResponsePtr CleanPathRedirect(const Request& req);

}  // namespace zolt::http
