// Threads for work that must not hold its caller up (a timer's callback, a
// cache operation its caller may give up on, a token's removal), owned by
// the object that starts them and joined when it goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zolt::autocert {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  // Joins every thread still running. When the owner is released by one of
  // its own threads (which held the last reference), that thread is left to
  // end by itself: it touches nothing of the owner once fn has returned.
  ~BackgroundThreads();
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs fn on a thread of its own; throws std::system_error when no thread
  // can be made. Threads that have finished are joined here.
  void Start(std::function<void()> fn);

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::vector<Running> running_;
};

}  // namespace zolt::autocert
