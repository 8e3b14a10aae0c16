// The HTTP/1.1 server of one front address: accepts connections on the
// shared runtime, reads requests with per-operation deadlines and a header
// size limit, hands each request to the handler and streams the response
// back. Malformed requests get 400, over-long headers 431; neither reaches
// the handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "http/handler.h"
#include "platform/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zolt::http {

// A transfer that a deadline cut: the request body (ReadTimeout) or the
// response (WriteTimeout). The connection closes after it.
struct DeadlineCut {
  const char* setting;  // "ReadTimeout" or "WriteTimeout"
  std::chrono::milliseconds limit;
  std::string remote;   // the peer, "ip:port"
  std::string method;
  std::string target;   // as received
  int64_t bytes = 0;    // body bytes that got through
  int64_t total = -1;   // the body's declared length, -1 when unknown
};

// A request the server answered itself, never handing it to the handler
// or replacing the handler's answer; the connection closes after it.
struct ServerRefusal {
  enum Kind {
    kBadHead,       // the head does not parse or is framed ambiguously (400, 501)
    kHeadTooLarge,  // 431
    kBrokenBody,    // the body's chunked framing broke (400)
    kSlowBody,      // the read deadline cut the body (408)
  };
  Kind kind;
  int status;
  std::string remote;  // the peer, "ip:port"
  std::string method;  // "" when the head could not be read
  std::string target;
  std::string why;     // what was wrong
};

struct ServerOptions {
  std::string Addr;  // "host:port"; an empty host means every interface
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds ReadTimeout{5000};
  // From the end of the request header to the end of the response.
  std::chrono::milliseconds WriteTimeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds IdleTimeout{30000};
  // Request line plus header fields.
  uint64_t MaxHeaderBytes = 1000000;
  // Told of every transfer a deadline cut (none when empty).
  std::function<void(const DeadlineCut&)> OnDeadline;
  // Told of every request the server refuses itself (none when empty).
  std::function<void(const ServerRefusal&)> OnRefusal;
  // When set, every connection begins with a PROXY protocol header (version
  // 1 or 2) from a load balancer, and the client it names is the
  // connection's peer from then on. Asked about the balancer's address: a
  // connection from an address it refuses, or without a valid header
  // within ReadTimeout, is closed with a line on standard error.
  std::function<bool(const boost::asio::ip::address&)> ProxyProtocolFrom;
};

// The addresses ("ip:port", "[v6]:port") of the connection a TLS session of
// a Server belongs to, readable during its handshake (by a certificate
// callback); null for any other SSL.
struct ConnectionAddrs {
  std::string local;
  std::string remote;
};
const ConnectionAddrs* ConnectionAddrsOf(const SSL* ssl);

// What a graceful stop and one connection tell each other. Touched only on
// the connection's own io_context.
struct ConnectionState {
  // From a request's first byte to the end of its response.
  bool busy = false;
  // A new connection whose first request has not begun to arrive.
  bool fresh = false;
  // The server is stopping: the response in flight says "Connection:
  // close", and no further request is read.
  bool draining = false;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerOptions& Options() const;
  // Replaces the handler; only before serving.
  void SetHandler(Handler handler);

  // Makes every connection a TLS one, handshaking with ctx (the server
  // keeps a reference of its own). Only before serving.
  void SetTLS(SSL_CTX* ctx);
  bool IsTLS() const;

  // Opens Addr ("listen tcp ADDR: ..." when it cannot be opened).
  platform::Status Listen();
  // Serves on the opened address until accepting fails for good. Returns
  // only with an error.
  platform::Status Serve();
  // Listen, then Serve.
  platform::Status ListenAndServe();
  // Closes the listening socket, so that Serve returns, and keeps Listen
  // from opening it later; connections already accepted go on. Idempotent;
  // callable from any thread while the io_contexts run.
  void Close();

  // A graceful stop, in three steps that a caller with several servers
  // takes for all of them at once. Drain closes the listening socket as
  // Close does, after taking the connections still in its backlog, closes
  // the connections that wait between requests, and lets each request in
  // flight finish: its response goes out whole with "Connection: close",
  // then its connection closes. A new connection, one taken from the
  // backlog included, gets its first request served the same way if the
  // request begins within a second. Returns at once.
  void Drain();
  // Waits until every connection is done with its requests, Cut was
  // called or the deadline passed; true when no connection is left.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);
  // Closes every connection still open, whatever it is doing, and returns
  // how many it closed that no earlier Cut had. Wakes WaitDrained.
  size_t Cut();
  // Connections being served now; a cut one counts until its handler
  // has returned.
  size_t Connections() const;
  // Drain, WaitDrained and Cut for this server alone; returns Cut's count.
  size_t Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Core;

 private:
  // Close, or with takeBacklog the start of a graceful stop: the
  // connections waiting in the listening socket's backlog are taken and
  // served before it closes. then, if given, runs once the socket is
  // closed (at once when it was closed before or never opened).
  void closeListener(bool takeBacklog, std::function<void()> then = {});

  std::shared_ptr<Core> core_;
};

}  // namespace zolt::http
