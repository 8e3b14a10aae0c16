#include "http/wait_queue.h"

#include <sched.h>

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zolt::http {

namespace {

namespace asio = boost::asio;

// A suspended coroutine's completion handler, whatever its type.
// Boost 1.81's any_completion_handler cannot hold one: moving it into a
// container recurses in its converting constructor.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Resume() = 0;
};

template <class Handler>
class WaiterOf : public Waiter {
 public:
  explicit WaiterOf(Handler handler) : handler_(std::move(handler)) {}
  void Resume() override { std::move(handler_)(); }

 private:
  Handler handler_;
};

// The waiters of one io_context, resumed by a pump: a handler at the back
// of the io_context's queue that resumes the first waiter and, while others
// are left, goes to the back again. A service of the io_context, so that
// waiters still queued when it shuts down go with it.
class WaitQueue : public asio::execution_context::service {
 public:
  using key_type = WaitQueue;
  static inline asio::execution_context::id id;

  explicit WaitQueue(asio::execution_context& context) : service(context) {}

  void Add(std::unique_ptr<Waiter> waiter, const asio::any_io_executor& executor) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(waiter));
    if (!pumpQueued_) queuePump(executor);
  }

 private:
  void shutdown() override {
    std::deque<std::unique_ptr<Waiter>> gone;
    std::lock_guard lock(mu_);
    gone.swap(waiting_);
  }

  // Under mu_.
  void queuePump(const asio::any_io_executor& executor) {
    pumpQueued_ = true;
    asio::post(executor, [this, executor] { pump(executor); });
  }

  void pump(const asio::any_io_executor& executor) {
    std::unique_ptr<Waiter> first;
    {
      std::lock_guard lock(mu_);
      pumpQueued_ = false;
      if (waiting_.empty()) return;
      first = std::move(waiting_.front());
      waiting_.pop_front();
      if (!waiting_.empty()) queuePump(executor);
    }
    // The leftovers of the machine too: other processes waiting for this
    // processor (the backend, say) run first.
    sched_yield();
    first->Resume();
  }

  std::mutex mu_;
  std::deque<std::unique_ptr<Waiter>> waiting_;
  bool pumpQueued_ = false;
};

template <class Token>
auto AsyncWaitBehindOthers(WaitQueue& queue, const asio::any_io_executor& executor, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&queue, executor](auto handler) {
        queue.Add(std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)), executor);
      },
      token);
}

}  // namespace

asio::awaitable<void> WaitBehindOthers() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto& queue = asio::use_service<WaitQueue>(asio::query(executor, asio::execution::context));
  co_await AsyncWaitBehindOthers(queue, executor, asio::use_awaitable);
}

}  // namespace zolt::http
