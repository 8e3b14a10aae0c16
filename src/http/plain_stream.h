// A plain TCP connection on the proxy's hot path. Reads and writes go
// straight to Asio's socket operations; their deadline is a number kept with
// the connection and enforced by one watchdog timer per io_context, instead
// of a timer armed and cancelled around every operation. Included only by
// the networking files.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>

namespace zolt::http {

class DeadlineWatch;

class PlainStream {
 public:
  using Clock = std::chrono::steady_clock;
  using IoResult = std::tuple<boost::system::error_code, size_t>;

  explicit PlainStream(boost::asio::ip::tcp::socket socket);
  ~PlainStream();
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // An operation still waiting this long from now (or started after that)
  // fails with beast::error::timeout, as a Beast stream's would.
  void ExpiresAfter(Clock::duration d);
  // Whether the deadline has passed: an operation begun now would fail.
  bool PastDeadline() const;

  template <class MutableBuffers>
  boost::asio::awaitable<IoResult> ReadSome(const MutableBuffers& buffers) {
    if (!begin()) co_return IoResult{boost::beast::error::timeout, 0};
    auto r = co_await socket_.async_read_some(buffers, kTuple);
    end(std::get<0>(r));
    co_return r;
  }

  // Writes all of buffers. What the socket takes at once is sent without a
  // round through the io_context (a proxied message nearly always fits in
  // the send buffer); only a rest waits for the socket.
  template <class ConstBuffers>
  boost::asio::awaitable<IoResult> Write(const ConstBuffers& buffers) {
    if (!begin()) co_return IoResult{boost::beast::error::timeout, 0};
    const size_t total = boost::asio::buffer_size(buffers);
    boost::system::error_code ec;
    const size_t sent = sendNow(buffers, ec);
    if (ec || sent == total) {
      end(ec);
      co_return IoResult{ec, sent};
    }
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    rest.consume(sent);
    auto r = co_await boost::asio::async_write(socket_, rest, kTuple);
    std::get<1>(r) += sent;
    end(std::get<0>(r));
    co_return r;
  }

  // Waits until the socket is ready for w, under the same deadline: for a
  // layer above that reads and writes the socket itself (TLS).
  boost::asio::awaitable<boost::system::error_code> Wait(
      boost::asio::ip::tcp::socket::wait_type w) {
    if (!begin()) co_return boost::beast::error::timeout;
    auto [ec] = co_await socket_.async_wait(w, kTuple);
    end(ec);
    co_return ec;
  }

  void Close();
  // Ends the operations waiting now; they fail with operation_aborted.
  void Cancel();

 private:
  friend class DeadlineWatch;
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  static constexpr int64_t kNever = INT64_MAX;

  // Sends what the socket takes now, without waiting: the bytes sent, and
  // ec set on a failure other than a full send buffer.
  template <class ConstBuffers>
  size_t sendNow(const ConstBuffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, kMaxPieces> pieces;
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count == kMaxPieces) return 0;  // many pieces: all wait for the socket
      pieces[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    return sendPieces(pieces.data(), count, ec);
  }
  static constexpr size_t kMaxPieces = 8;
  size_t sendPieces(iovec* pieces, size_t count, boost::system::error_code& ec);

  // false when the deadline has passed already; else the operation counts
  // as waiting until end().
  bool begin();
  void end(boost::system::error_code& ec);

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<DeadlineWatch> watch_;
  // Nanoseconds of Clock; written by the connection's thread, read by the
  // watchdog (on the same thread, or under its lock at a teardown).
  std::atomic<int64_t> deadline_{kNever};
  // Operations waiting now: a read and a write may wait at the same time,
  // under the one deadline.
  std::atomic<int> waiting_{0};
  std::atomic<bool> timedOut_{false};
  // The watch's list of connections, under its lock.
  PlainStream* prev_ = nullptr;
  PlainStream* next_ = nullptr;
};

}  // namespace zolt::http
