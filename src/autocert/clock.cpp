/*
 * Keeps pending timers ordered by due time while one thread sleeps until the earliest is due.
 * AfterFunc adds a timer and wakes that thread, which then starts each due callback through
 * fired_.
 */
#include "autocert/clock.h"

namespace zolt::autocert {

SystemClock::SystemClock() : thread_([this] { run(); }) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under mu_, so run() cannot miss it between testing stop_ and starting to wait.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::chrono::system_clock::time_point SystemClock::Now() {
  return std::chrono::system_clock::now();
}

void SystemClock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto when = std::chrono::steady_clock::now() + d;
  {
    std::lock_guard<std::mutex> g(mu_);
    timers_.emplace(when, std::move(fn));
  }
  cv_.notify_all();
}

void SystemClock::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (timers_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = timers_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // An earlier timer added meanwhile wakes this wait, and the loop picks the first entry
      // afresh.
      cv_.wait_until(lk, first->first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    timers_.erase(first);
    fired_.Start(std::move(fn));
  }
}

}  // namespace zolt::autocert
