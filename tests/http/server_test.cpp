// The plain HTTP server's accepting: connections that wait in the backlog
// while the io_contexts are busy are taken many at a time, not one per turn
// of the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/runtime.h"
#include "http/server.h"

namespace zolt::http {
namespace {

constexpr const char* kIP = "127.0.0.51";
constexpr int kPort = 18451;

int ConnectAndSend(const std::string& request) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  ::inet_pton(AF_INET, kIP, &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, or until the limit (which
// only keeps a broken server from hanging the test).
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string raw;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return raw;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return raw;
    raw.append(buf, static_cast<size_t>(n));
  }
}

// A busy handler that keeps an io_context's queue from ever running dry: it
// takes a millisecond and posts itself to the back of the queue again each
// time it runs, so its count of runs is the count of turns the io_context
// has made through its queue.
struct Turns {
  explicit Turns(boost::asio::io_context& io) : io(io) {}
  void Start() { boost::asio::post(io, [this] { Run(); }); }
  void Run() {
    count.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stop.load()) {
      boost::asio::post(io, [this] { Run(); });
    } else {
      done.store(true);
    }
  }
  boost::asio::io_context& io;
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

boost::asio::awaitable<ResponsePtr> Answer(RequestPtr) {
  co_return EmptyResponse(204);
}

TEST(Server, TakesAWaitingBacklogManyConnectionsATurn) {
  ServerOptions options;
  options.Addr = std::string(kIP) + ":" + std::to_string(kPort);
  auto server = std::make_shared<Server>(options, &Answer);
  ASSERT_TRUE(server->Listen());

  // Every client connects and sends its request before the server accepts
  // anything: all of them wait in the backlog.
  constexpr int kClients = 300;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = ConnectAndSend("GET / HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n");
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
  }

  std::vector<std::unique_ptr<Turns>> turns;
  for (size_t i = 0; i < IoContextCount(); ++i) {
    turns.push_back(std::make_unique<Turns>(IoContext(i)));
    turns.back()->Start();
  }
  std::thread([server] { (void)server->Serve(); }).detach();

  int answered = 0;
  for (int fd : fds) {
    std::string raw = ReadAll(fd, std::chrono::seconds(30));
    if (raw.rfind("HTTP/1.1 204 No Content\r\n", 0) == 0) ++answered;
    ::close(fd);
  }
  int most = 0;
  for (auto& t : turns) {
    most = std::max(most, t->count.load());
    t->stop.store(true);
  }
  for (auto& t : turns) {
    while (!t->done.load()) std::this_thread::yield();
  }
  EXPECT_EQ(answered, kClients);
  // Taking one connection per turn needs at least one turn per client.
  EXPECT_LT(most, kClients / 3) << "turns of the busiest io_context";
}

}  // namespace
}  // namespace zolt::http
