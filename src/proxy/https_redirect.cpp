#include "proxy/transport.h"

namespace zolt {

boost::asio::awaitable<http::ResponsePtr> RedirectToHTTPS(http::RequestPtr req) {
  auto res = http::EmptyResponse(301);
  res->Header.Set("Connection", "close");
  res->Close = true;
  // The Host as the client sent it, port included.
  res->Header.Set("Location", "https://" + req->Host + req->RequestURI);
  co_return res;
}

}  // namespace zolt
