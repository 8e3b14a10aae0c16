#include "http/plain_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zolt::http {

namespace asio = boost::asio;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             PlainStream::Clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The connections of one io_context and one timer, armed for the earliest
// deadline among those that wait. Connections move their deadlines forward
// without touching the timer; only a deadline earlier than the armed one
// re-arms it, and a firing looks for the next.
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  explicit DeadlineWatch(asio::any_io_executor executor) : timer_(std::in_place, executor) {}

  void Add(PlainStream* s) {
    std::lock_guard<std::mutex> lock(mu_);
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
  }

  void Remove(PlainStream* s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (s->prev_) s->prev_->next_ = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
    if (head_ == s) head_ = s->next_;
    s->prev_ = s->next_ = nullptr;
    // With no connection left, a pending firing would only keep the
    // io_context busy.
    if (!head_ && timer_ && armedAt_.load(std::memory_order_relaxed) != PlainStream::kNever) {
      armedAt_.store(PlainStream::kNever, std::memory_order_relaxed);
      timer_->cancel();
    }
  }

  void ArmBy(int64_t deadline) {
    if (deadline >= armedAt_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (deadline < armedAt_.load(std::memory_order_relaxed)) armLocked(deadline);
  }

  // The io_context is shutting down: the timer goes while its service lives.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    timer_.reset();
  }

 private:
  void armLocked(int64_t at) {
    if (stopped_) return;
    armedAt_.store(at, std::memory_order_relaxed);
    timer_->expires_at(PlainStream::Clock::time_point(std::chrono::nanoseconds(at)));
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->fire();
    });
  }

  void fire() {
    std::lock_guard<std::mutex> lock(mu_);
    armedAt_.store(PlainStream::kNever, std::memory_order_relaxed);
    const int64_t now = NowNs();
    int64_t next = PlainStream::kNever;
    for (PlainStream* s = head_; s; s = s->next_) {
      if (s->waiting_.load(std::memory_order_relaxed) == 0) continue;
      const int64_t d = s->deadline_.load(std::memory_order_relaxed);
      if (d == PlainStream::kNever) continue;
      if (d <= now) {
        s->timedOut_.store(true, std::memory_order_relaxed);
        boost::system::error_code ignored;
        s->socket_.cancel(ignored);
      } else {
        next = std::min(next, d);
      }
    }
    // Firings at least a millisecond apart, however close the deadlines.
    if (next != PlainStream::kNever) armLocked(std::max(next, now + 1'000'000));
  }

  std::mutex mu_;
  PlainStream* head_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  std::atomic<int64_t> armedAt_{PlainStream::kNever};
  bool stopped_ = false;
};

namespace {

// Keeps each io_context's watch and stops it when the context shuts down.
class WatchService : public asio::execution_context::service {
 public:
  using key_type = WatchService;
  static inline asio::execution_context::id id;

  explicit WatchService(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<DeadlineWatch> Of(const asio::any_io_executor& executor) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!watch_) watch_ = std::make_shared<DeadlineWatch>(executor);
    return watch_;
  }

  void shutdown() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (watch_) watch_->Stop();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<DeadlineWatch> watch_;
};

}  // namespace

PlainStream::PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  auto executor = socket_.get_executor();
  auto& ctx = asio::query(executor, asio::execution::context);
  watch_ = asio::use_service<WatchService>(ctx).Of(executor);
  watch_->Add(this);
}

PlainStream::~PlainStream() {
  watch_->Remove(this);
}

void PlainStream::ExpiresAfter(Clock::duration d) {
  const int64_t at = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  deadline_.store(at, std::memory_order_relaxed);
  timedOut_.store(false, std::memory_order_relaxed);
  if (waiting_.load(std::memory_order_relaxed) != 0) watch_->ArmBy(at);
}

bool PlainStream::PastDeadline() const {
  const int64_t d = deadline_.load(std::memory_order_relaxed);
  return d != kNever && NowNs() >= d;
}

bool PlainStream::begin() {
  const int64_t d = deadline_.load(std::memory_order_relaxed);
  if (d != kNever) {
    if (NowNs() >= d) return false;
    watch_->ArmBy(d);
  }
  waiting_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void PlainStream::end(boost::system::error_code& ec) {
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  // A completion that raced the watchdog keeps its result. The flag stays
  // for another operation cut by the same firing; the next deadline clears
  // it, and no operation begins past the deadline.
  if (timedOut_.load(std::memory_order_relaxed) && ec == asio::error::operation_aborted) {
    ec = boost::beast::error::timeout;
  }
}

size_t PlainStream::sendPieces(iovec* pieces, size_t count, boost::system::error_code& ec) {
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is no failure: the rest waits for the socket.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
}

void PlainStream::Cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void PlainStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace zolt::http
