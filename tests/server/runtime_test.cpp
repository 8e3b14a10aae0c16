// The runtime as main runs it, stopped from another thread: Run returns,
// the front port closes, and nothing it started is left behind (the
// sanitizer build checks for leaks at exit).
#include "server/runtime.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "e2e_util.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

// Each test has its own loopback network 127.0.N.0, so that the tests can
// run in parallel: the runtime listens on .1, the backend on .2, the client
// sends from .3.
std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

constexpr int kFrontPort = 18080;
constexpr int kBackPort = 18081;

// A backend that answers every request on its connection with "backend"
// and closes it.
class Backend {
 public:
  explicit Backend(const std::string& ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kBackPort);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~Backend() {
    // Wakes the accept up.
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  void serve() {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nbackend";
      (void)::write(conn, out.data(), out.size());
      ::close(conn);
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::thread thread_;
};

// A configuration file with one route, in a scratch working directory,
// and the backend the route leads to.
struct Stack {
  explicit Stack(int n) : front(Net(n, 1)), client(Net(n, 3)), back(Net(n, 2)), backend(back) {
    EXPECT_TRUE(backend.listening());
    e2e::WriteFile("zolt.yml", "Routes:\n  \"" + front + ":" + std::to_string(kFrontPort) + "->" +
                                   back + ":" + std::to_string(kBackPort) + "\": shop.example\n");
  }

  // Whether the front port takes a connection now.
  bool frontOpen() const {
    int fd = e2e::Connect(front, kFrontPort, client);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  std::string front, client, back;
  testing::TempDir dir;
  Backend backend;
};

TEST(Runtime, StopFromAnotherThreadEndsRunAndClosesThePort) {
  Stack s(201);
  Runtime runtime("zolt.yml");
  auto ran = std::async(std::launch::async, [&runtime] { runtime.Run(); });
  ASSERT_TRUE(e2e::WaitForPort(s.front, kFrontPort, std::chrono::seconds(10)));

  auto reply =
      e2e::Exchange(s.front, kFrontPort,
                    "GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n", s.client);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "backend");

  // A client that keeps its connection open does not hold the stop up.
  int idle = e2e::Connect(s.front, kFrontPort, s.client);
  ASSERT_GE(idle, 0);

  std::thread([&runtime] { runtime.Stop(); }).join();
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(s.frontOpen());
  // The idle connection went with its io_context: the peer sees the end
  // (a reset when it was still waiting to be accepted) at once, well before
  // the 5 s read deadline would have closed it.
  timeval wait{2, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  ssize_t got = ::read(idle, &byte, 1);
  int err = errno;
  EXPECT_TRUE(got == 0 || (got < 0 && err == ECONNRESET)) << got << " " << std::strerror(err);
  ::close(idle);
  // A second stop, as the destructor makes, is harmless.
  runtime.Stop();
}

TEST(Runtime, StopBeforeRunKeepsThePortClosed) {
  Stack s(202);
  Runtime runtime("zolt.yml");
  runtime.Stop();
  auto ran = std::async(std::launch::async, [&runtime] { runtime.Run(); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(s.frontOpen());
}

TEST(Runtime, StopRacingTheListenersStartLeavesNothingOpen) {
  Stack s(203);
  for (int i = 0; i < 5; ++i) {
    Runtime runtime("zolt.yml");
    auto ran = std::async(std::launch::async, [&runtime] { runtime.Run(); });
    std::thread([&runtime] { runtime.Stop(); }).join();
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
    EXPECT_FALSE(s.frontOpen()) << i;
  }
}

TEST(Runtime, RunFailsWhenNoListenerCanOpen) {
  Stack s(204);
  // Another program holds the front address.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kFrontPort);
  ::inet_pton(AF_INET, s.front.c_str(), &addr.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  Runtime runtime("zolt.yml");
  auto ran = std::async(std::launch::async, [&runtime] { return runtime.Run(); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(ran.get());
  ::close(holder);
}

TEST(Runtime, GracefulStopWithNothingInFlightEndsRunAtOnce) {
  Stack s(205);
  Runtime runtime("zolt.yml");
  auto ran = std::async(std::launch::async, [&runtime] { return runtime.Run(); });
  ASSERT_TRUE(e2e::WaitForPort(s.front, kFrontPort, std::chrono::seconds(10)));
  int idle = e2e::Connect(s.front, kFrontPort, s.client);
  ASSERT_GE(idle, 0);
  auto start = std::chrono::steady_clock::now();
  std::thread([&runtime] { runtime.Stop(std::chrono::seconds(30)); }).join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  EXPECT_FALSE(s.frontOpen());
  ::close(idle);
}

}  // namespace
}  // namespace zolt
