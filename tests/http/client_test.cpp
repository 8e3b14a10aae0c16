// The backend client's idle connections: kept after a clean exchange,
// closed when they reach their idle lifetime or when the backend closes
// them, with no further request needed to notice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/body.h"
#include "http/client.h"

// g++ 12 at -O1 takes the coroutine frame's own sized delete of Asio's
// awaitable frames for a mismatched one, a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zolt::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers every request of a connection; closes it after closeAfter
// answers (never when 0). Counts the connections the client has closed.
struct Backend {
  tcp::acceptor acceptor;
  int closeAfter = 0;
  int closedByClient = 0;

  explicit Backend(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

asio::awaitable<void> Serve(tcp::socket s, Backend* b) {
  std::string buf;
  char chunk[4096];
  for (int answered = 0;;) {
    while (buf.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) {
        ++b->closedByClient;
        co_return;
      }
      buf.append(chunk, n);
    }
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)co_await asio::async_write(s, asio::buffer(kOk), kTuple);
    if (++answered == b->closeAfter) co_return;
  }
}

asio::awaitable<void> Accept(Backend* b) {
  for (;;) {
    auto [ec, s] = co_await b->acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(b->acceptor.get_executor(), Serve(std::move(s), b), asio::detached);
  }
}

asio::awaitable<void> Get(Client& client, std::string addr, bool* done) {
  auto req = std::make_shared<Request>();
  req->Method = "GET";
  req->URL.Path = "/";
  req->Host = "backend.test";
  req->Header.Add("Accept-Encoding", "identity");
  TLSDial plain;  // named: a defaulted argument of a coroutine miscompiles
  auto res = co_await client.Do(req, addr, plain);
  EXPECT_TRUE(res.has_value());
  if (res && (*res)->Body) (void)co_await ReadAll(*(*res)->Body, 1024);
  *done = true;
}

void RunUntil(asio::io_context& io, const bool& flag) {
  while (!flag) io.run_one_for(std::chrono::seconds(5));
}

TEST(ClientIdleConnections, ClosedAtTheirLifetimeOrWhenTheBackendClosesThem) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lifetime;
    int backendClosesAfter;  // answers; 0: the backend keeps the connection
    int closedByClient;      // connections the client closes itself
  };
  const Case cases[] = {
      {"lifetime reached", std::chrono::milliseconds(200), 0, 1},
      {"closed by the backend", std::chrono::seconds(30), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Backend backend(io);
    backend.closeAfter = c.backendClosesAfter;
    asio::co_spawn(io, Accept(&backend), asio::detached);
    ClientOptions options;
    options.IdleConnTimeout = c.lifetime;
    Client client(options);
    bool done = false;
    asio::co_spawn(io, Get(client, backend.Addr(), &done), asio::detached);
    RunUntil(io, done);
    // Kept after a clean exchange (or about to be found closed).
    EXPECT_LE(client.IdleCount(), 1u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (client.IdleCount() > 0 && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(20));
    }
    io.run_for(std::chrono::milliseconds(50));  // the backend sees the close
    EXPECT_EQ(client.IdleCount(), 0u);
    EXPECT_EQ(backend.closedByClient, c.closedByClient);
  }
}

TEST(ClientIdleConnections, AKeptConnectionServesTheNextRequest) {
  asio::io_context io;
  Backend backend(io);
  asio::co_spawn(io, Accept(&backend), asio::detached);
  Client client;
  for (int i = 0; i < 3; ++i) {
    bool done = false;
    asio::co_spawn(io, Get(client, backend.Addr(), &done), asio::detached);
    RunUntil(io, done);
    EXPECT_EQ(client.IdleCount(), 1u);
  }
  EXPECT_EQ(backend.closedByClient, 0);
}

}  // namespace
}  // namespace zolt::http
