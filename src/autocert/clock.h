// Time for the certificate manager: the current time for validity checks
// and one-shot timers. The system runs on SystemClock; tests drive their
// own clock so that minute-long windows pass without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "autocert/background_threads.h"

namespace zolt::autocert {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Runs fn once, on a task of its own, after d.
  virtual void AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// Wall-clock time; timers wait on one background thread and each fires on
// a thread of its own, so a slow callback delays no other timer. Timers
// not yet due are dropped with the clock; callbacks under way are waited
// for.
class SystemClock : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  std::chrono::system_clock::time_point Now() override;
  void AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stop_ = false;
  BackgroundThreads fired_;
  std::thread thread_;
};

}  // namespace zolt::autocert
