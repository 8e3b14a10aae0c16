// A deadline plus a cancellation signal, handed to every certificate-manager
// operation that may wait. A context ends when it is cancelled, when its
// deadline passes, or when its parent ends; a waiting operation then stops
// with the context's error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/error.h"

namespace zolt::autocert {

using Deadline = std::chrono::steady_clock::time_point;

// The errors of an ended context, each recognised with Error::Is.
const platform::Error& ErrCanceled();          // "context canceled"
const platform::Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends.
  Context();

  static Context Background() { return Context(); }

  // A child that ends with the parent or when cancel() is called.
  // Cancelling releases the child's hold on the parent, so call it once the
  // child is no longer needed.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  static WithCancelResult WithDeadline(const Context& parent, Deadline deadline);
  static WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  std::optional<Deadline> deadline() const;
  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  std::optional<platform::Error> Err() const;
  platform::Status Check() const;

  // Blocks on cv (with lock held on entry and on return) until pred() holds
  // or the context ends; the latter gives the context's error. pred is
  // evaluated only with the lock held, and whoever makes it true must notify
  // cv while holding the same mutex.
  template <typename Pred>
  platform::Status Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        Pred pred) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Registers fn to run once when the context is cancelled (by itself or an
  // ancestor). Returns 0 without registering when it already ended.
  uint64_t subscribe(std::function<void()> fn) const;
  // After this returns, the callback is not running and will never run.
  void unsubscribe(uint64_t id) const;

  std::shared_ptr<State> state_;  // null for the background context
};

struct Context::WithCancelResult {
  Context ctx;
  std::function<void()> cancel;
};

// Cancels on scope exit.
class CancelGuard {
 public:
  explicit CancelGuard(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  ~CancelGuard() {
    if (cancel_) cancel_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::function<void()> cancel_;
};

template <typename Pred>
platform::Status Context::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               Pred pred) const {
  for (;;) {
    if (pred()) return {};
    if (auto err = Err()) return platform::Fail(*err);
    if (!state_) {
      cv.wait(lock, pred);
      return {};
    }
    // The callback takes the waiter's mutex, so it is registered and removed
    // with that mutex released: the canceller holds the context's own lock
    // while it runs callbacks, and the two locks must never be taken in the
    // opposite order. While the mutex is released pred may change, hence
    // the outer loop.
    std::mutex* mu = lock.mutex();
    lock.unlock();
    uint64_t id = subscribe([mu, &cv] {
      std::lock_guard<std::mutex> g(*mu);
      cv.notify_all();
    });
    lock.lock();
    if (id == 0) continue;  // ended meanwhile: the loop's head reports it
    std::optional<Deadline> dl = deadline();
    while (!pred() && !Err()) {
      if (dl) {
        cv.wait_until(lock, *dl);
      } else {
        cv.wait(lock);
      }
    }
    lock.unlock();
    unsubscribe(id);
    lock.lock();
  }
}

}  // namespace zolt::autocert
