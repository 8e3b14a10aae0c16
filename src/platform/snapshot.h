// A shared reference to an immutable object that writers replace whole and
// readers take once per use. A plain mutex guards the reference for the few
// nanoseconds of a copy: libstdc++ 12's atomic<shared_ptr> releases its
// internal lock without release ordering on the reader side, which the
// thread sanitizer rightly reports, so we do not rely on it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace zolt::platform {

template <typename T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::shared_ptr<T> initial) : ptr_(std::move(initial)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
    std::lock_guard<std::mutex> lock(mu_);
    return ptr_;
  }

  void store(std::shared_ptr<T> next, std::memory_order = std::memory_order_seq_cst) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ptr_.swap(next);
    }
    // The old object (now in next) is released outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
};

}  // namespace zolt::platform
