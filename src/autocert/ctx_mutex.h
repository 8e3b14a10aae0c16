// A reader/writer lock whose waits honour a context: a task that would
// wait for it past its deadline or cancellation gives up with the
// context's error instead.
#pragma once

#include <condition_variable>
#include <mutex>

#include "autocert/context.h"

namespace zolt::autocert {

class CtxRWMutex {
 public:
  platform::Status Lock(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    ++writersWaiting_;
    auto st = ctx.Wait(lk, cv_, [this] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    if (st) {
      writer_ = true;
    } else {
      cv_.notify_all();  // readers held back for this writer may go on
    }
    return st;
  }
  void Lock() { (void)Lock(Context::Background()); }
  // Never waits: for a lock that cannot be contended yet.
  bool TryLock() {
    std::lock_guard<std::mutex> g(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void Unlock() {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = false;
    cv_.notify_all();
  }
  // Waiting writers go first, so a stream of readers cannot starve them.
  platform::Status RLock(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    auto st = ctx.Wait(lk, cv_, [this] { return !writer_ && writersWaiting_ == 0; });
    if (st) ++readers_;
    return st;
  }
  void RLock() { (void)RLock(Context::Background()); }
  void RUnlock() {
    std::lock_guard<std::mutex> g(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool writer_ = false;
  int readers_ = 0;
  int writersWaiting_ = 0;
};

// Holds the writing side until the end of the scope.
class CtxLockGuard {
 public:
  explicit CtxLockGuard(CtxRWMutex& m) : m_(m) {}
  ~CtxLockGuard() { m_.Unlock(); }
  CtxLockGuard(const CtxLockGuard&) = delete;
  CtxLockGuard& operator=(const CtxLockGuard&) = delete;

 private:
  CtxRWMutex& m_;
};

class CtxReadGuard {
 public:
  explicit CtxReadGuard(CtxRWMutex& m) : m_(m) {}
  ~CtxReadGuard() { m_.RUnlock(); }
  CtxReadGuard(const CtxReadGuard&) = delete;
  CtxReadGuard& operator=(const CtxReadGuard&) = delete;

 private:
  CtxRWMutex& m_;
};

}  // namespace zolt::autocert
