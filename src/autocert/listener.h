// An HTTPS listener whose handshakes take their certificates from a
// manager: for programs that let the manager serve every certificate. Plain
// POSIX sockets with OpenSSL on top; the connection's TLS handshake runs on
// its first Handshake, Read or Write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "platform/error.h"

namespace zolt::autocert {

class Manager;

// A TLS server connection over an accepted TCP socket.
class TLSConn {
 public:
  TLSConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  platform::Status Handshake();
  platform::Result<size_t> Read(char* buf, size_t n);  // 0 at the peer's close
  platform::Status Write(std::string_view data);
  // The negotiated application protocol ("" when none).
  std::string Protocol() const;
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

 private:
  int fd_;
  SSL* ssl_;
};

class Listener {
 public:
  // Opens a TCP listener on host (all addresses when empty) and port; a
  // failure is kept and reported by Accept and Close. The manager must
  // outlive the listener.
  Listener(Manager* m, const std::string& host, uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection, with TCP keep-alive every 3 minutes, wrapped for a
  // TLS server handshake that offers "h2" then "http/1.1".
  platform::Result<std::unique_ptr<TLSConn>> Accept();
  // The listening address, or 0.0.0.0:443 when opening failed.
  std::string Addr() const;
  platform::Status Close();

 private:
  Manager* m_;
  SSL_CTX* conf_ = nullptr;
  std::atomic<int> tcpListener_{-1};  // Close may run while a task waits in Accept
  std::optional<platform::Error> tcpListenErr_;
};

}  // namespace zolt::autocert
