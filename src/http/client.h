// The HTTP/1.1 client that talks to backends. It always connects to the
// address it is given (the route's backend), whatever host the request
// names, keeps finished connections for reuse, and streams request and
// response bodies as they come.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "platform/error.h"

namespace zolt::http {

struct ClientOptions {
  size_t MaxIdleConns = 100;
  size_t MaxIdleConnsPerHost = 100;
  std::chrono::milliseconds IdleConnTimeout{10000};
  // From the end of writing the request to the end of the response header.
  std::chrono::milliseconds ResponseHeaderTimeout{5000};
  std::chrono::milliseconds DialTimeout{5000};
  // Longest wait for one write of the request or one read of the response body.
  std::chrono::milliseconds IOTimeout{30000};
  // When false and the request names neither "Accept-Encoding" nor "Range"
  // (and is not HEAD), gzip is asked for and the response handed on unpacked.
  bool DisableCompression = false;
};

// How a request goes to a backend over TLS.
struct TLSDial {
  bool Enabled = false;
  // Sent as SNI (unless an IP address) and, with Verify, the name the
  // certificate must carry.
  std::string ServerName;
  // The chain must lead to the system's trust store and name ServerName.
  bool Verify = true;
};

// The TLS 1.2 suites offered to backends, in order.
extern const char* const kClientCipherList;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req to addr ("host:port"). The request line carries the URL's path
  // and query, the Host header req.Host (the URL's host when empty).
  // With tls.Enabled the connection speaks TLS (TLS 1.2 or 1.3, ALPN
  // "http/1.1").
  boost::asio::awaitable<platform::Result<ResponsePtr>> Do(RequestPtr req, std::string addr,
                                                           TLSDial tls = {});

  // Idle connections currently kept (for tests and diagnostics).
  size_t IdleCount() const;

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace zolt::http
