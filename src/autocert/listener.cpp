/*
 * Accepts TCP connections and runs TLS on them, with certificates chosen during each handshake.
 * The constructor prepares one TLS configuration and one listening socket, or stores the error
 * that Accept and Close later return. Accept wraps a socket in a TLSConn without exchanging TLS
 * bytes, so a slow client's handshake occupies the task using that connection rather than the
 * accept loop. During the handshake OpenSSL calls back into certCallback, which asks the manager,
 * and alpnCallback, which picks the protocol.
 */
#include "autocert/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <openssl/err.h>

#include "autocert/manager.h"

namespace zolt::autocert {

namespace {

constexpr int kKeepAliveSeconds = 3 * 60;
// Length-prefixed, in order of preference.
constexpr unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

platform::Error sysError(std::string_view op, int err) {
  return platform::Error(std::string(op) + ": " + std::strerror(err));
}

// Every handshake asks the manager; a failure ends the handshake.
int certCallback(SSL* ssl, void* arg) {
  auto* m = static_cast<Manager*>(arg);
  ClientHello hello;
  // A client that sends no server name leaves ServerName empty, which GetCertificate refuses, so
  // there is no default certificate.
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    hello.ServerName = name;
  }
  // This can block while a certificate is being issued, and holds up the thread driving this
  // handshake meanwhile.
  auto cert = m->GetCertificate(hello);
  if (!cert) return 0;
  const Certificate& c = **cert;
  // The certificate goes in before the key, because OpenSSL checks the key against the certificate
  // already set. The connection takes its own references, so cert may be released on return.
  if (SSL_use_certificate(ssl, c.leaf()) != 1 || SSL_use_PrivateKey(ssl, c.key.get()) != 1 ||
      SSL_clear_chain_certs(ssl) != 1) {
    return 0;
  }
  // Starts at 1 because element 0 is the leaf, already installed above.
  for (size_t i = 1; i < c.chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, c.chain[i].get()) != 1) return 0;
  }
  return 1;
}

int alpnCallback(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  // Our list is passed as the server's, so its order decides: a client offering "http/1.1" then
  // "h2" gets "h2". Without a common protocol the handshake goes on with none selected.
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof kProtocols, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

platform::Error sslError(std::string_view op, SSL* ssl, int ret) {
  // SSL_get_error has to see ret and the error queue before another OpenSSL call on this thread
  // changes them. The queue gives the most precise reason, then errno; with neither, the peer
  // simply went away.
  int code = SSL_get_error(ssl, ret);
  if (ERR_peek_last_error() != 0) return OsslError(op);
  if (code == SSL_ERROR_SYSCALL && errno != 0) {
    return platform::Error(std::string(op) + ": " + std::strerror(errno));
  }
  return platform::Error(std::string(op) + ": connection closed");
}

}  // namespace

TLSConn::~TLSConn() {
  // SSL_set_fd leaves the descriptor's ownership with us, so freeing the SSL object does not close
  // it.
  SSL_free(ssl_);
  ::close(fd_);
}

platform::Status TLSConn::Handshake() {
  int r = SSL_do_handshake(ssl_);
  if (r != 1) return platform::Fail(sslError("tls: handshake", ssl_, r));
  return {};
}

platform::Result<size_t> TLSConn::Read(char* buf, size_t n) {
  size_t got = 0;
  int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return got;
  // Only the peer's TLS close message counts as the end of the data. A connection cut without it
  // is an error, so that truncated input is not taken for complete.
  if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return size_t{0};
  return platform::Fail(sslError("tls: read", ssl_, r));
}

platform::Status TLSConn::Write(std::string_view data) {
  while (!data.empty()) {
    size_t put = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
    if (r != 1) return platform::Fail(sslError("tls: write", ssl_, r));
    data.remove_prefix(put);
  }
  return {};
}

std::string TLSConn::Protocol() const {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

Listener::Listener(Manager* m, const std::string& host, uint16_t port) : m_(m) {
  // OpenSSL writes to the socket with plain write(): a client that hangs up
  // mid-handshake must fail that write with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  conf_ = SSL_CTX_new(TLS_server_method());
  if (!conf_) {
    tcpListenErr_ = platform::Error("tls: configuration");
    ERR_clear_error();
    return;
  }
  SSL_CTX_set_min_proto_version(conf_, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(conf_, certCallback, m_);
  SSL_CTX_set_alpn_select_cb(conf_, alpnCallback, nullptr);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    tcpListenErr_ =
        platform::Error("listen tcp " + host + ":" + service + ": " + gai_strerror(gai));
    return;
  }
  // With no host, prefer one dual-stack IPv6 socket over an IPv4 one.
  addrinfo* pick = res;
  // With a host given the loop does not run and the resolver's first result stands.
  for (addrinfo* a = res; host.empty() && a; a = a->ai_next) {
    if (a->ai_family == AF_INET6) pick = a;
  }
  int err = 0;
  // If the IPv6 choice fails, as on a machine without IPv6, the first result gets its turn. When
  // both are the same entry, it is tried twice.
  for (addrinfo* a : {pick, res}) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Must be set before bind: it lets the IPv6 wildcard socket take IPv4 clients too.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      tcpListener_ = fd;
      break;
    }
    // Saved before close, which may overwrite errno.
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (tcpListener_ < 0) {
    tcpListenErr_ = sysError("listen tcp " + host + ":" + service, err);
  }
}

Listener::~Listener() {
  // The exchange lets either Close or the destructor take the descriptor, so it is closed once.
  if (int fd = tcpListener_.exchange(-1); fd >= 0) ::close(fd);
  SSL_CTX_free(conf_);
}

platform::Result<std::unique_ptr<TLSConn>> Listener::Accept() {
  if (tcpListenErr_) return platform::Fail(*tcpListenErr_);
  int fd;
  // A signal that interrupts the wait is not a failure, so the call is repeated.
  do {
    fd = ::accept4(tcpListener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return platform::Fail(sysError("accept", errno));
  int one = 1, period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  SSL* ssl = SSL_new(conf_);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return platform::Fail("tls: cannot set up the connection");
  }
  SSL_set_accept_state(ssl);
  return std::make_unique<TLSConn>(fd, ssl);
}

std::string Listener::Addr() const {
  if (tcpListenErr_) return "0.0.0.0:443";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asking the kernel gives the real port when 0 was requested. After Close the descriptor is -1,
  // so the result is "".
  if (::getsockname(tcpListener_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // Brackets keep the address's colons apart from the port, as in "[::]:443".
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

platform::Status Listener::Close() {
  if (tcpListenErr_) return platform::Fail(*tcpListenErr_);
  // A second Close finds -1 and succeeds without touching a descriptor number the system may have
  // reused.
  int fd = tcpListener_.exchange(-1);
  if (fd < 0) return {};
  // Wakes a task blocked in Accept before the descriptor goes away.
  ::shutdown(fd, SHUT_RDWR);
  if (::close(fd) != 0) return platform::Fail(sysError("close", errno));
  return {};
}

std::unique_ptr<Listener> Manager::Listener() {
  // Inside Manager the bare name Listener means this method, hence the qualified type.
  return std::make_unique<autocert::Listener>(this, "", 443);
}

}  // namespace zolt::autocert
