// A TLS server connection on the proxy's hot path. OpenSSL writes to the
// socket itself and reads from a buffer of the connection that Asio's
// socket reads fill (a speculative read first, no re-arming of the socket
// per wait), through a small BIO of ours instead of a memory BIO pair that
// Asio copies in and out of. Deadlines are a PlainStream's (no timer per
// operation). Errors are those of Asio's ssl::stream, so the code above
// cannot tell the two apart. Included only by the networking files.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/plain_stream.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zolt::http {

class TLSStream {
 public:
  using Clock = PlainStream::Clock;
  using IoResult = PlainStream::IoResult;
  using ErrorCode = boost::system::error_code;

  // The server side of a TLS connection with ctx's settings over socket.
  TLSStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TLSStream();
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  SSL* native_handle() const { return ssl_; }
  boost::asio::ip::tcp::socket& socket() { return plain_.socket(); }
  void ExpiresAfter(Clock::duration d) { plain_.ExpiresAfter(d); }

  boost::asio::awaitable<ErrorCode> Handshake();

  // Reads into the first non-empty buffer: what one record holds, at most.
  template <class MutableBuffers>
  boost::asio::awaitable<IoResult> ReadSome(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return readSome(b.data(), b.size());
    }
    return readSome(nullptr, 0);
  }

  // Writes all of buffers. Small pieces (a response's head and body) are
  // gathered into one record; a piece of a record's size or more goes as
  // it is.
  template <class ConstBuffers>
  boost::asio::awaitable<IoResult> Write(const ConstBuffers& buffers) {
    std::array<boost::asio::const_buffer, 8> parts;
    size_t n = 0, total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (n == parts.size()) {
        ErrorCode ec = co_await writeParts(parts.data(), n);
        if (ec) co_return IoResult{ec, 0};
        n = 0;
      }
      parts[n++] = b;
      total += b.size();
    }
    ErrorCode ec = co_await writeParts(parts.data(), n);
    if (ec) co_return IoResult{ec, 0};
    co_return IoResult{ErrorCode(), total};
  }

  // Says goodbye (close_notify) and waits for the peer's, under the
  // deadline.
  boost::asio::awaitable<ErrorCode> Shutdown();

  void Close() { plain_.Close(); }
  // Ends the operations waiting now; they fail with operation_aborted.
  void Cancel() { plain_.Cancel(); }

  // What the BIO works on; public for the BIO only.
  struct Transport {
    int fd = -1;
    int error = 0;  // errno of a failed send
    // Received bytes that OpenSSL has not taken yet: [start, end) of in.
    std::unique_ptr<char[]> in;
    size_t start = 0, end = 0;
  };

 private:
  boost::asio::awaitable<IoResult> readSome(void* data, size_t size);
  boost::asio::awaitable<ErrorCode> writeParts(const boost::asio::const_buffer* parts, size_t n);
  boost::asio::awaitable<ErrorCode> writeAll(const void* data, size_t size);
  // Waits as OpenSSL asked after a call that returned r: for received
  // bytes or for room to send. An error when it asked for nothing (the
  // call failed).
  boost::asio::awaitable<ErrorCode> waitFor(int r);
  // Reads what the socket has into the BIO's buffer.
  boost::asio::awaitable<ErrorCode> receive();
  ErrorCode failure(int sslError);

  PlainStream plain_;
  Transport transport_;
  SSL* ssl_ = nullptr;
  std::string gather_;  // small pieces of one write, made into one record
  bool receiving_ = false;  // a socket read into the BIO's buffer waits
};

}  // namespace zolt::http
