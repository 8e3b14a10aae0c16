// The HTTP server with TLS: handshakes are bounded by the read deadline and
// logged when they fail, and requests over TLS reach the handler marked as
// such; a certificate callback learns the connection's addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"
#include "support/test_certs.h"
#include "support/test_tls_config.h"
#include "tls/tls_config.h"

namespace zolt::http {
namespace {

constexpr const char* kIP = "127.0.0.50";

int Connect() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(443);
  ::inet_pton(AF_INET, kIP, &addr.sin_addr);
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Whether the server closes fd within limit (which only keeps a broken
// server from hanging the test).
bool ClosedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Standard error goes to a file while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/zolt-stderr-XXXXXX";
    int fd = ::mkstemp(path);
    path_ = path;
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

boost::asio::awaitable<ResponsePtr> AnswerTLSOnly(RequestPtr req) {
  co_return EmptyResponse(req->TLS ? 200 : 500);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TLSServer, HandshakesAreBoundedLoggedAndServed) {
  StderrCapture err;
  auto config = testing::OneCertificateConfig("a.example");
  ASSERT_TRUE(config);

  // A certificate callback learns the connection's addresses, and leaves
  // the choice to the table.
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> addrs;
  };
  auto seen = std::make_shared<Seen>();
  config->SetCertificateCallback([seen](const tls::HelloInfo& hello) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->addrs.emplace_back(hello.localAddr, hello.remoteAddr);
    return tls::CallbackResult{};
  });

  ServerOptions options;
  options.Addr = std::string(kIP) + ":443";
  options.ReadTimeout = std::chrono::milliseconds(300);
  auto server = std::make_shared<Server>(options, &AnswerTLSOnly);
  server->SetTLS(config->native());
  ASSERT_TRUE(server->Listen());
  std::thread([server] { (void)server->Serve(); }).detach();

  struct Case {
    std::string name;
    std::string sent;  // before waiting; nothing for a client that stalls
  };
  const Case cases[] = {
      {"stalls in the handshake", ""},
      {"speaks plain HTTP", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_GT(::send(fd, c.sent.data(), c.sent.size(), 0), 0);
    }
    EXPECT_TRUE(ClosedByServer(fd, std::chrono::seconds(10)));
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string text = err.Text();
  EXPECT_EQ(Count(text, "http: TLS handshake error from 127."), 2u) << text;
  EXPECT_EQ(Count(text, ": i/o timeout\n"), 1u) << text;

  // A proper client is still served, and its request is known to be TLS.
  int fd = Connect();
  ASSERT_GE(fd, 0);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "a.example");
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  char ip[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &mine.sin_addr, ip, sizeof ip);
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    using Addrs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(seen->addrs, (Addrs{{std::string(kIP) + ":443",
                                   std::string(ip) + ":" + std::to_string(ntohs(mine.sin_port))}}));
  }
  std::string req = "GET / HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n";
  SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
  std::string raw;
  char buf[4096];
  for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) raw.append(buf, n);
  ::close(fd);
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
}

}  // namespace
}  // namespace zolt::http
