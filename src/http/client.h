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

struct BackendConn;

// The backend connection kept for one client connection. A connection that
// has carried a request body may still hold bytes of it that the backend
// never read; the next request written behind them would be read as their
// continuation. Such a connection therefore never goes back to the shared
// pool: it may serve only the next requests of the same client connection,
// and it closes with that client connection.
class BackendSlot {
 public:
  BackendSlot();
  ~BackendSlot();
  BackendSlot(const BackendSlot&) = delete;
  BackendSlot& operator=(const BackendSlot&) = delete;

  // Closes the kept connection; nothing is kept from now on.
  void Close();

 private:
  friend struct ClientAccess;
  bool closed_ = false;
  std::string key_;
  std::unique_ptr<BackendConn> conn_;
};

// Whether an error of Client::Do is a failure of the client's side: the
// request body it was sending broke off (broken framing, the read
// deadline, the client gone). Any other error is the backend's.
bool FailedOnClientSide(const platform::Error& err);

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
  // "http/1.1"). A connection is used again only after an exchange that
  // ended cleanly on both sides; one that carried a request body is kept in
  // req.KeptBackend (closed when there is none). A response that comes
  // before the request body is written whole is handed on, and the rest of
  // the body is not sent.
  boost::asio::awaitable<platform::Result<ResponsePtr>> Do(RequestPtr req, std::string addr,
                                                           TLSDial tls = {});

  // Idle connections currently kept in the shared pool (for tests and
  // diagnostics). Idle connections are closed once they have been idle for
  // IdleConnTimeout, and soon after the backend closes them.
  size_t IdleCount() const;
  // Closes every idle connection of the shared pool now.
  void CloseIdle();

  struct Pool;

 private:
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace zolt::http
