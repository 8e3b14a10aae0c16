// Waiting behind the other work of a thread: the refused clients' turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/wait_queue.h"

namespace zolt::http {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> Waiter(std::vector<std::string>& order, std::string name) {
  order.push_back(name + " waits");
  co_await WaitBehindOthers();
  order.push_back(name + " resumed");
}

// Work that keeps the thread busy: a handler that queues itself again.
void Busy(asio::io_context& io, std::vector<std::string>& order, int left) {
  order.push_back("busy");
  if (left > 1) asio::post(io, [&io, &order, left] { Busy(io, order, left - 1); });
}

TEST(WaitBehindOthers, TheWorkReadyBeforeTheWaiterRunsFirst) {
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(io, Waiter(order, "a"), asio::detached);
  asio::post(io, [&order] { order.push_back("b"); });
  asio::post(io, [&order] { order.push_back("c"); });
  io.run();
  const std::vector<std::string> want = {"a waits", "b", "c", "a resumed"};
  EXPECT_EQ(order, want);
}

TEST(WaitBehindOthers, WaitersTakeTurnsWithBusyWorkAndNoneIsLeftBehind) {
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(io, Waiter(order, "a"), asio::detached);
  asio::co_spawn(io, Waiter(order, "b"), asio::detached);
  asio::post(io, [&io, &order] { Busy(io, order, 6); });
  io.run();
  // One waiter per round of the queue, in the order they came, while the
  // busy work goes on.
  const std::vector<std::string> want = {"a waits",   "b waits", "busy", "a resumed", "busy",
                                         "b resumed", "busy",    "busy", "busy",      "busy"};
  EXPECT_EQ(order, want);
}

// A waiter still queued when its io_context goes is destroyed with it, its
// coroutine unwound (the sanitizer builds tell a leak).
TEST(WaitBehindOthers, AWaiterLeftWhenTheLoopEndsGoesWithIt) {
  std::vector<std::string> order;
  {
    asio::io_context io;
    asio::co_spawn(io, Waiter(order, "a"), asio::detached);
    io.run_one();
  }
  const std::vector<std::string> want = {"a waits"};
  EXPECT_EQ(order, want);
}

}  // namespace
}  // namespace zolt::http
