#include "http/runtime.h"

#include <algorithm>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/processors.h"

namespace zolt::http {

struct IoContexts::Loop : boost::asio::io_context {
  Loop() : boost::asio::io_context(1), guard(get_executor()) {
    // The reactor (its epoll, wake-up and timer descriptors) comes up now,
    // not with the loop's first connection: the descriptors a process
    // holds at rest do not depend on how many of its loops have served.
    boost::asio::steady_timer reactor(*this);
  }
  // Destroys every handler still queued or waiting; the io_context itself
  // stays usable as an object until it is destroyed.
  using boost::asio::io_context::shutdown;

  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
};

namespace {

void RunLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A handler that throws must not take the whole process down; the
      // thread goes back to serving.
    }
  }
}

std::atomic<IoContexts*> installed{nullptr};

IoContexts& Current() {
  if (auto* loops = installed.load(std::memory_order_acquire)) return *loops;
  // Destroyed at exit, which stops and joins its threads.
  static IoContexts fallback;
  return fallback;
}

}  // namespace

IoContexts::IoContexts() : IoContexts(platform::UsableProcessorCount()) {}

IoContexts::IoContexts(size_t count) {
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i)
    loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) threads_.emplace_back(RunLoop, std::ref(*loop));
}

IoContexts::~IoContexts() {
  Stop();
}

boost::asio::io_context& IoContexts::at(size_t index) {
  return *loops_[index % loops_.size()];
}

boost::asio::io_context& IoContexts::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void IoContexts::Stop() {
  std::lock_guard<std::mutex> lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->stop();
  }
  for (auto& t : threads_) t.join();
  for (auto& loop : loops_) loop->shutdown();
}

IoContextsInstalled::IoContextsInstalled(IoContexts& loops)
    : previous_(installed.exchange(&loops, std::memory_order_acq_rel)) {}

IoContextsInstalled::~IoContextsInstalled() {
  installed.store(previous_, std::memory_order_release);
}

size_t IoContextCount() {
  return Current().size();
}

boost::asio::io_context& IoContext(size_t index) {
  return Current().at(index);
}

boost::asio::io_context& NextIoContext() {
  return Current().next();
}

}  // namespace zolt::http
