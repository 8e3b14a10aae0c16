/*
 * Sends one HTTP/1.1 request over a verified TLS connection and hands back the parsed answer, and
 * separately reads certificates out of PEM text. Each request stands alone: the URL is split, a
 * socket dialled, TLS set up, the request written and the response read until it is complete, and
 * only the trust pool is kept for the next request. The sockets are non-blocking, so connecting,
 * the handshake, writing and reading all wait in one poll loop that watches the context. Failures
 * come back as errors; an HTTP error status or a redirect is an ordinary result that the caller
 * has to inspect.
 */
#include "autocert/acme_http.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "autocert/pem.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace zolt::autocert {

namespace {

namespace http = boost::beast::http;

bool equalFold(std::string_view a, std::string_view b) {
  return platform::ToLowerASCII(a) == platform::ToLowerASCII(b);
}

// Where to connect and what to ask for. The host has no brackets because name lookup and
// certificate matching need the bare address; the Host header puts them back.
struct Target {
  std::string host;  // without brackets
  std::string port = "443";
  std::string path;  // path and query, at least "/"
};

platform::Result<Target> parseURL(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !equalFold(std::string_view(url).substr(0, kScheme.size()), kScheme)) {
    return platform::Fail("acme: only https URLs are used: " + url);
  }
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  // A query or fragment may follow the host with no slash between, so any of the three characters
  // ends the authority.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  Target t;
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  // The fragment is cut before the slash is added: "#c" shrinks to an empty path and becomes "/",
  // while "?b" becomes "/?b".
  if (size_t hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (t.path.empty() || t.path[0] != '/') t.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) {
    return platform::Fail("acme: bad URL " + url);
  }
  std::string_view hostPart = authority;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return platform::Fail("acme: bad URL " + url);
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return platform::Fail("acme: bad URL " + url);
      t.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = hostPart.rfind(':');
    if (colon != std::string_view::npos) {
      t.port = std::string(hostPart.substr(colon + 1));
      hostPart = hostPart.substr(0, colon);
    }
    t.host = std::string(hostPart);
  }
  // Catches what both branches can leave behind, such as "host:" with an empty port. Digits only,
  // because getaddrinfo would also take a service name.
  if (t.host.empty() || t.port.empty() ||
      t.port.find_first_not_of("0123456789") != std::string::npos) {
    return platform::Fail("acme: bad URL " + url);
  }
  return t;
}

// Waits until fd is ready for events, the context ends, or its deadline
// passes. Polls in short slices so that a cancellation without a deadline
// is noticed too.
platform::Status waitFor(int fd, short events, const Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err()) return platform::Fail(*err);
    int sliceMs = 200;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *dl - std::chrono::steady_clock::now())
                      .count();
      // The cast drops fractions of a millisecond, so one is added; otherwise the last fraction
      // would be spent spinning on zero-length polls. With 50 ms left the slice is 51, with 5000
      // it is 200, and past the deadline it is 0, which leads straight back to the context check.
      sliceMs = static_cast<int>(std::clamp<int64_t>(left + 1, 0, sliceMs));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, sliceMs);
    // Error and hang-up events count as ready too; the socket call that follows finds out what
    // happened.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) {
      return platform::Fail(std::string("acme: poll: ") + std::strerror(errno));
    }
  }
}

using Fd = platform::UniqueFd;

// Tries the addresses in the order the resolver gives them and returns the first connected
// descriptor, which the caller then owns. If none connects, the error tells only of the last one
// tried.
platform::Result<int> dial(const Target& t, const Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
  if (rc != 0) {
    return platform::Fail("acme: lookup " + t.host + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // An ended context gives up altogether instead of moving on to the next address.
    if (auto st = waitFor(fd, POLLOUT, ctx); !st) {
      ::close(fd);
      return platform::Fail(st.error());
    }
    // Writable only means that the connection attempt is over; SO_ERROR tells whether it
    // succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) return fd;
    lastError = std::strerror(soErr);
    ::close(fd);
  }
  return platform::Fail("acme: dial " + t.host + ":" + t.port + ": " + lastError);
}

// Runs one TLS operation on a non-blocking socket until it completes.
template <typename Op>
platform::Result<int> sslIo(SSL* ssl, int fd, const Context& ctx, std::string_view what, Op op) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // make this result look like a failure.
    ERR_clear_error();
    int n = op();
    if (n > 0) return n;
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The direction comes from TLS, not from the operation: a read may have to wait until the
      // socket is writable, and a write until it is readable.
      if (auto st = waitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx); !st) {
        return platform::Fail(st.error());
      }
      continue;
    }
    // Zero stands for a connection closed by the peer. Each caller decides what that means: an
    // error in the handshake and while sending, the possible end of the body while reading.
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // peer closed
    return platform::Fail(OsslError("acme: tls " + std::string(what)));
  }
}

}  // namespace

// Names match without regard to case and the first match wins. A missing header and an empty one
// look the same.
std::string AcmeHttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

platform::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  std::string_view rest = pem;
  while (auto block = PemDecode(rest, &rest)) {
    // Other blocks, such as a private key in the same text, are skipped, but one unreadable
    // certificate fails the whole call.
    if (block->type != "CERTIFICATE") continue;
    auto x = ParseCertificateDER(block->bytes);
    if (!x) return platform::Fail(x.error());
    out.push_back(std::move(*x));
  }
  if (out.empty()) return platform::Fail("no certificate in PEM data");
  return out;
}

HttpsTransport::HttpsTransport(std::optional<std::vector<X509Ptr>> trust)
    : trust_(std::move(trust)) {}

platform::Result<AcmeHttpResponse> HttpsTransport::Do(const Context& ctx, const std::string& method,
                                                      const std::string& url,
                                                      const std::string& contentType,
                                                      const std::string& body) {
  auto target = parseURL(url);
  if (!target) return platform::Fail(target.error());

  SSLCtxPtr sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return platform::Fail(OsslError("acme: tls context"));
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  // A given pool replaces the system's trust store rather than adding to it, so an empty pool
  // accepts no server.
  if (trust_) {
    X509_STORE* store = SSL_CTX_get_cert_store(sctx.get());
    for (const auto& x : *trust_) X509_STORE_add_cert(store, x.get());
    // Every certificate of the pool is an anchor, an intermediate too: a
    // chain that reaches any of them is accepted.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  } else if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) {
    return platform::Fail(OsslError("acme: system trust store"));
  }
  // An OpenSSL client goes on with an unverified server unless told otherwise; this makes the
  // handshake itself fail.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);

  auto fdOr = dial(*target, ctx);
  if (!fdOr) return platform::Fail(fdOr.error());
  Fd fd(*fdOr);

  SSLPtr ssl(SSL_new(sctx.get()));
  if (!ssl) return platform::Fail(OsslError("acme: tls session"));
  SSL_set_fd(ssl.get(), fd.get());
  // ALPN names carry a length byte in front: 8 for "http/1.1".
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn);
  // The server's certificate must name the host we dialled: an address is
  // matched against IP subject-alternative names, a name against DNS ones.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // Also serves as the test for an address: it fails on a name, and the error it may leave is
  // cleared. Only a name is sent as SNI, which does not carry addresses.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str()) != 1) {
    ERR_clear_error();
    SSL_set_tlsext_host_name(ssl.get(), target->host.c_str());
    if (SSL_set1_host(ssl.get(), target->host.c_str()) != 1) {
      return platform::Fail(OsslError("acme: tls host name"));
    }
  }
  auto hs = sslIo(ssl.get(), fd.get(), ctx, "handshake with " + target->host,
                  [&] { return SSL_connect(ssl.get()); });
  if (!hs) return platform::Fail(hs.error());
  if (*hs == 0) return platform::Fail("acme: tls handshake with " + target->host + ": closed");
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK) {
    return platform::Fail("acme: tls handshake with " + target->host + ": " +
                          X509_verify_cert_error_string(SSL_get_verify_result(ssl.get())));
  }

  std::string hostHeader =
      target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
  if (target->port != "443") hostHeader += ":" + target->port;
  std::string req = method + " " + target->path + " HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUser-Agent: zolt-acme\r\nAccept: */*\r\nConnection: close\r\n";
  // A POST with an empty body still states a length of 0.
  if (method == "POST" || !body.empty()) {
    req += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  }
  req += "\r\n";
  req += body;
  for (size_t off = 0; off < req.size();) {
    auto n = sslIo(ssl.get(), fd.get(), ctx, "write", [&] {
      // After a wait sslIo repeats this call, and OpenSSL wants the same buffer and length again;
      // they hold because off moves only after success.
      return SSL_write(ssl.get(), req.data() + off, static_cast<int>(req.size() - off));
    });
    if (!n) return platform::Fail(n.error());
    if (*n == 0) return platform::Fail("acme: connection closed while sending");
    off += static_cast<size_t>(*n);
  }

  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(kMaxBody);
  parser.header_limit(64 * 1024);
  // An answer to HEAD may state a length but brings no body, so the parser would wait for bytes
  // that never come.
  if (method == "HEAD") parser.skip(true);
  std::string buf;
  char chunk[16384];
  bool eof = false;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    if (!buf.empty()) {
      size_t used = parser.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      // need_more is no failure: the unused bytes stay in buf and are parsed again once more have
      // arrived.
      if (ec && ec != http::error::need_more) {
        return platform::Fail("acme: bad response from " + target->host + ": " + ec.message());
      }
      if (parser.is_done()) break;
    }
    if (eof) {
      // A body with neither length nor chunks ends when the connection closes, and this completes
      // it. With a stated length of 100 and 40 bytes received it reports an error instead.
      parser.put_eof(ec);
      if (ec) {
        return platform::Fail("acme: truncated response from " + target->host + ": " +
                              ec.message());
      }
      break;
    }
    auto n = sslIo(ssl.get(), fd.get(), ctx, "read",
                   [&] { return SSL_read(ssl.get(), chunk, sizeof chunk); });
    if (!n) return platform::Fail(n.error());
    if (*n == 0) {
      eof = true;
    } else {
      buf.append(chunk, static_cast<size_t>(*n));
    }
  }

  AcmeHttpResponse out;
  auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(msg.body());
  return out;
}

}  // namespace zolt::autocert
