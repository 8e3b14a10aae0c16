// The graceful stop of the HTTP server, over plain TCP and over TLS: the
// listening socket closes at once, idle connections close, a request in
// flight gets its whole response with "Connection: close" and nothing after
// it, and what outlasts the deadline is cut and counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/body.h"
#include "http/server.h"
#include "support/test_certs.h"
#include "support/test_tls_config.h"
#include "tls/tls_config.h"

namespace zolt::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Each test has an address of its own: ctest may run two at a time.
constexpr int kPort = 18757;

// Requests the handler has started and not yet answered.
std::atomic<int> handling{0};

// Requests for /wait/MS are answered after MS milliseconds; the body names
// the target, so that a response can be told from another.
boost::asio::awaitable<ResponsePtr> AnswerLater(RequestPtr req) {
  std::string target = req->RequestURI;
  ++handling;
  struct Done {
    ~Done() { --handling; }
  } done;
  if (target.rfind("/wait/", 0) == 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(milliseconds(std::stoi(target.substr(6))));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  auto res = std::make_shared<Response>();
  std::string body = "answer to " + target + "\n" + std::string(20000, 'x');
  res->ContentLength = static_cast<int64_t>(body.size());
  res->Body = std::make_shared<StringBody>(std::move(body));
  co_return res;
}

// A client connection, plain or TLS, with reads bounded in time.
class Client {
 public:
  Client(const std::string& ip, bool tls, SSL_CTX* ctx) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (tls) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      SSL_set_tlsext_host_name(ssl_, "a.example");
      if (SSL_connect(ssl_) != 1) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool Send(const std::string& data) {
    if (ssl_) return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0;
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything until the server closes (true), or until limit passes.
  bool ReadToEnd(std::string& got, milliseconds limit) {
    auto end = Clock::now() + limit;
    char buf[8192];
    for (;;) {
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      }
      int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
      if (n <= 0) return true;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: a.example\r\n\r\n";
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ServerShutdown : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A write to a connection the server has ended fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    // OpenSSL cleans up at exit after the io_contexts made on first use
    // have gone (and with them the sessions still winding down), only if
    // it was set up before them.
    OPENSSL_init_ssl(0, nullptr);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const int test = name.rfind("RequestInFlight", 0) == 0 ? 1
                     : name.rfind("WhatOutlasts", 0) == 0  ? 2
                                                            : 3;
    ip_ = "127.0.57." + std::to_string(test * 2 + (GetParam() ? 1 : 0));
    ServerOptions options;
    options.Addr = ip_ + ":" + std::to_string(kPort);
    server_ = std::make_shared<Server>(options, &AnswerLater);
    if (GetParam()) {
      tlsConfig_ = testing::OneCertificateConfig("a.example");
      ASSERT_TRUE(tlsConfig_);
      server_->SetTLS(tlsConfig_->native());
      clientCtx_ = SSL_CTX_new(TLS_client_method());
    }
    ASSERT_TRUE(server_->Listen());
    auto server = server_;
    served_ = std::async(std::launch::async, [server] { (void)server->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Cut();
      server_->Close();
      // A cut session ends once its handler returns: none may be left
      // suspended when the process exits.
      EXPECT_TRUE(WaitForConnections(0));
      EXPECT_TRUE(WaitForHandling(0));
    }
    if (served_.valid()) served_.wait_for(10s);
    if (clientCtx_) SSL_CTX_free(clientCtx_);
  }
  std::unique_ptr<Client> Dial() { return std::make_unique<Client>(ip_, GetParam(), clientCtx_); }
  // Waits until the handler is busy with n requests: a request sent but
  // not yet read counts as idle.
  bool WaitForHandling(int n) {
    for (int i = 0; i < 1000; ++i) {
      if (handling == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the server counts n open connections.
  bool WaitForConnections(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (server_->Connections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string ip_;
  std::shared_ptr<Server> server_;
  std::shared_ptr<tls::TLSConfig> tlsConfig_;
  SSL_CTX* clientCtx_ = nullptr;
  std::future<void> served_;
};

TEST_P(ServerShutdown, RequestInFlightFinishesOthersClose) {
  // Idle after an exchange, and new, its first request still to come.
  auto idle = Dial();
  ASSERT_TRUE(idle->ok());
  ASSERT_TRUE(idle->Send(Get("/first")));
  auto fresh = Dial();
  ASSERT_TRUE(fresh->ok());
  auto silent = Dial();
  ASSERT_TRUE(silent->ok());
  // In flight, with a second request behind it on the same connection.
  auto busy = Dial();
  ASSERT_TRUE(busy->ok());
  ASSERT_TRUE(busy->Send(Get("/wait/700") + Get("/pipelined")));
  ASSERT_TRUE(WaitForHandling(1));
  // The first exchange of the idle connection is over.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(WaitForConnections(4));

  server_->Drain();
  // The listening socket is closed: Serve returns, and no one connects.
  EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(Dial()->ok());

  // A new connection still gets its first request answered: its client
  // sent it to an open listener and would not send it again.
  ASSERT_TRUE(fresh->Send(Get("/late")));
  std::string got;
  EXPECT_TRUE(fresh->ReadToEnd(got, 2s));
  EXPECT_EQ(Count(got, "answer to /late\n"), 1u) << got.substr(0, 200);
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got.substr(0, 200);
  // One that sends nothing is closed a moment later.
  got.clear();
  EXPECT_TRUE(silent->ReadToEnd(got, 3s));
  EXPECT_EQ(got, "");
  got.clear();
  EXPECT_TRUE(idle->ReadToEnd(got, 2s));
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK\r\n"), 1u) << got.substr(0, 200);
  EXPECT_EQ(Count(got, "answer to /first\n"), 1u);

  EXPECT_TRUE(server_->WaitDrained(Clock::now() + 5s));
  got.clear();
  EXPECT_TRUE(busy->ReadToEnd(got, 2s));
  // One whole response, which says the connection ends; the request behind
  // it is never read.
  EXPECT_EQ(Count(got, "HTTP/1.1 200 OK\r\n"), 1u) << got.substr(0, 200);
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("answer to /wait/700\n" + std::string(20000, 'x')), std::string::npos);
  EXPECT_EQ(got.find("/pipelined"), std::string::npos);
  EXPECT_EQ(server_->Connections(), 0u);
  EXPECT_EQ(server_->Cut(), 0u);
}

TEST_P(ServerShutdown, WhatOutlastsTheDeadlineIsCutAndCounted) {
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(Dial());
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->Send(Get(i == 0 ? "/wait/100" : "/wait/3000")));
  }
  ASSERT_TRUE(WaitForHandling(3));
  auto start = Clock::now();
  EXPECT_EQ(server_->Shutdown(start + 500ms), 2u);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);

  std::string got;
  EXPECT_TRUE(slow[0]->ReadToEnd(got, 2s));
  EXPECT_NE(got.find("answer to /wait/100\n"), std::string::npos);
  for (int i = 1; i < 3; ++i) {
    got.clear();
    EXPECT_TRUE(slow[i]->ReadToEnd(got, 2s)) << i;
    EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos) << i;
  }
  // A second cut finds nothing new.
  EXPECT_EQ(server_->Cut(), 0u);
}

TEST_P(ServerShutdown, CutEndsTheWaitAtOnce) {
  auto slow = Dial();
  ASSERT_TRUE(slow->ok());
  ASSERT_TRUE(slow->Send(Get("/wait/3000")));
  ASSERT_TRUE(WaitForHandling(1));
  server_->Drain();
  auto start = Clock::now();
  auto waited = std::async(std::launch::async,
                           [this] { return server_->WaitDrained(Clock::now() + 30s); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(server_->Cut(), 1u);
  // Well before the handler's answer would have ended the connection.
  ASSERT_EQ(waited.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1500ms);
  std::string got;
  EXPECT_TRUE(slow->ReadToEnd(got, 1s));
  EXPECT_EQ(got, "");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ServerShutdown, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("TLS") : std::string("Plain");
                         });

}  // namespace
}  // namespace zolt::http
