// The PROXY protocol header, versions 1 (a text line) and 2 (binary), that
// a load balancer in TCP mode sends ahead of a connection's own bytes to
// say whose connection it passes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.h"

namespace zolt::http {

struct ProxyHeader {
  // The client's address and port; none when the balancer speaks for itself
  // (a version 2 LOCAL header: its health checks) or does not know
  // (UNKNOWN, or an address family other than TCP over IPv4 or IPv6): the
  // connection's own peer stands then.
  std::optional<boost::asio::ip::tcp::endpoint> source;
};

struct ProxyHeaderParse {
  enum Outcome { kComplete, kIncomplete, kInvalid };
  Outcome outcome = kInvalid;
  size_t length = 0;   // kComplete: the header's bytes, from the first
  ProxyHeader header;  // kComplete
  std::string error;   // kInvalid: what is wrong, for the log
};

// Looks at the first bytes of a connection. kIncomplete: they are the
// beginning of a header that may still be valid; every one of them belongs
// to it.
ProxyHeaderParse ParseProxyHeader(std::string_view data);

// Reads the header off socket and not a byte more, so that what follows
// (a TLS handshake, a request) is read by the session as if no header had
// been sent. Fails on a connection that does not begin with a valid header,
// that ends first, or that takes longer than limit to send it.
boost::asio::awaitable<platform::Result<ProxyHeader>> ReadProxyHeader(
    boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);

}  // namespace zolt::http
