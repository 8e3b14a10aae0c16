#include "report/report_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/color.h"
#include "platform/console.h"
#include "report/statistics.h"

namespace zolt {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> ReportEveryPeriod(std::chrono::milliseconds period) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks are counted from the start so that the period does not drift by
  // the time each report takes.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += period;
    // The period's counts are taken under the statistics' lock; the text
    // is made and printed after it is released.
    if (auto text = Stats().TakePeriodReport()) {
      platform::ConsoleWrite(platform::color::Cyan(*text) + "\n");
    }
  }
}

}  // namespace

void StartStatisticsReport(asio::io_context& io, std::chrono::milliseconds period) {
  asio::co_spawn(io, ReportEveryPeriod(period), asio::detached);
}

}  // namespace zolt
