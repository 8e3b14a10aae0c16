// The reverse-proxy handler: copies the request, lets a director retarget
// the copy, strips hop-by-hop headers, records the client in
// "X-Forwarded-For", and hands the copy to a replaceable round-trip
// function. A round-trip error becomes an empty 502.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/handler.h"
#include "http/header.h"
#include "http/message.h"
#include "platform/error.h"

namespace zolt::http {

using RoundTripFunc =
    std::function<boost::asio::awaitable<platform::Result<ResponsePtr>>(RequestPtr)>;

struct ReverseProxy {
  std::function<void(Request&)> Director;
  RoundTripFunc RoundTrip;

  boost::asio::awaitable<ResponsePtr> Serve(RequestPtr req) const;
};

// Removes every header named in "Connection", then the hop-by-hop headers
// themselves (Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade).
void RemoveHopByHopHeaders(Header& h);

// "X-Forwarded-For": earlier values joined by ", ", then ", " and ip; or ip
// alone when there were none.
void AppendForwardedFor(Header& h, std::string_view ip);

}  // namespace zolt::http
