#include "report/report_task.h"

#include <thread>

#include "platform/color.h"
#include "platform/console.h"
#include "report/statistics.h"

namespace zolt {

void StartStatisticsReport(std::chrono::milliseconds period) {
  std::thread([period] {
    // Ticks are counted from the start so that the period does not drift
    // by the time each report takes.
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      std::this_thread::sleep_until(next);
      next += period;
      // The period's counts are taken under the statistics' lock; the text
      // is made and printed after it is released.
      if (auto text = Stats().TakePeriodReport()) {
        platform::ConsoleWrite(platform::color::Cyan(*text) + "\n");
      }
    }
  }).detach();
}

}  // namespace zolt
