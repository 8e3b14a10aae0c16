#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "http/plain_stream.h"
#include "http/wire.h"

namespace zolt::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connected pairs of loopback sockets on one io_context: the near end is a
// PlainStream, the far end a socket the test writes to (or not).
struct Pairs {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  std::pair<tcp::socket, tcp::socket> Connect() {
    tcp::socket near(io), far(io);
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
    return {std::move(near), std::move(far)};
  }
};

TEST(PlainStream, EachWaitIsCutAtItsOwnDeadline) {
  Pairs p;
  // Deadlines given out of order, so that the watch must re-arm for an
  // earlier one and then find the later ones after each firing.
  const std::vector<std::chrono::milliseconds> limits = {600ms, 200ms, 400ms};
  std::vector<std::pair<tcp::socket, tcp::socket>> conns;
  for (size_t i = 0; i < limits.size(); ++i) conns.push_back(p.Connect());
  std::vector<Clock::duration> took(limits.size());
  std::vector<boost::system::error_code> errors(limits.size());
  const auto start = Clock::now();
  for (size_t i = 0; i < limits.size(); ++i) {
    asio::co_spawn(
        p.io,
        [&, i]() -> asio::awaitable<void> {
          PlainStream s(std::move(conns[i].first));
          s.ExpiresAfter(limits[i]);
          char buf[16];
          auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
          errors[i] = ec;
          took[i] = Clock::now() - start;
        },
        asio::detached);
  }
  p.io.run();
  for (size_t i = 0; i < limits.size(); ++i) {
    EXPECT_EQ(errors[i], boost::beast::error::timeout) << i;
    EXPECT_GE(took[i], limits[i]) << i;
    EXPECT_LT(took[i], limits[i] + 150ms) << i;
  }
}

TEST(PlainStream, DataBeforeTheDeadlineAndAMovedDeadlineAreNotCut) {
  Pairs p;
  auto [near, far] = p.Connect();
  std::string got;
  boost::system::error_code late, moved;
  asio::co_spawn(
      p.io,
      [&, near = std::move(near)]() mutable -> asio::awaitable<void> {
        PlainStream s(std::move(near));
        s.ExpiresAfter(300ms);
        char buf[16];
        auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
        EXPECT_FALSE(ec) << ec.message();
        got.assign(buf, n);
        // A deadline moved far out is not cut by the earlier firing.
        s.ExpiresAfter(10s);
        asio::steady_timer pause(s.socket().get_executor(), 400ms);
        co_await pause.async_wait(asio::use_awaitable);
        auto [ec2, n2] = co_await s.ReadSome(asio::buffer(buf));
        moved = ec2;
        got.append(buf, n2);
        // An operation that starts after its deadline fails at once.
        s.ExpiresAfter(1ms);
        co_await asio::steady_timer(s.socket().get_executor(), 20ms)
            .async_wait(asio::use_awaitable);
        auto [ec3, n3] = co_await wire::Write(s, asio::buffer(buf, 1));
        late = ec3;
      },
      asio::detached);
  asio::steady_timer send(p.io, 100ms);
  send.async_wait([&](auto) { asio::write(far, asio::buffer("one", 3)); });
  asio::steady_timer send2(p.io, 600ms);
  send2.async_wait([&](auto) { asio::write(far, asio::buffer("two", 3)); });
  p.io.run();
  EXPECT_EQ(got, "onetwo");
  EXPECT_FALSE(moved) << moved.message();
  EXPECT_EQ(late, boost::beast::error::timeout);
}

TEST(PlainStream, HeaderParsingReadsOnlyWhatTheParserNeeds) {
  Pairs p;
  auto [near, far] = p.Connect();
  // Two pipelined requests in pieces: the first header is complete only
  // with the second write, and the second request is then already buffered.
  boost::system::error_code first, second, third;
  std::string targets;
  asio::co_spawn(
      p.io,
      [&, near = std::move(near)]() mutable -> asio::awaitable<void> {
        PlainStream s(std::move(near));
        s.ExpiresAfter(5s);
        boost::beast::flat_buffer buffer;
        wire::Parser<true> a;
        first = co_await wire::ReadHeader(s, buffer, a);
        targets += a.target;
        wire::Parser<true> b;
        second = co_await wire::ReadHeader(s, buffer, b);
        targets += b.target;
        // The peer then leaves before a third request.
        wire::Parser<true> c;
        third = co_await wire::ReadHeader(s, buffer, c);
      },
      asio::detached);
  asio::steady_timer t1(p.io, 20ms), t2(p.io, 80ms), t3(p.io, 140ms);
  t1.async_wait(
      [&](auto) { asio::write(far, asio::buffer(std::string("GET /a HTTP/1.1\r\nHo"))); });
  t2.async_wait([&](auto) {
    asio::write(far, asio::buffer(std::string("st: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n")));
  });
  t3.async_wait([&](auto) { far.shutdown(tcp::socket::shutdown_send); });
  p.io.run();
  EXPECT_FALSE(first) << first.message();
  EXPECT_FALSE(second) << second.message();
  EXPECT_EQ(targets, "/a/b");
  EXPECT_EQ(third, boost::beast::http::error::end_of_stream);
}

}  // namespace
}  // namespace zolt::http
