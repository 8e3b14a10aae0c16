#include "http/tls_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

namespace zolt::http {

namespace asio = boost::asio;
using ErrorCode = TLSStream::ErrorCode;

namespace {

// The most plaintext one record carries.
constexpr size_t kRecord = 16384;
// What one read of the socket takes at most: a whole record of the largest
// size with its header and the cipher's overhead, as Asio's engine reads.
constexpr size_t kReceive = 17 * 1024;

// The BIO under the SSL: sends go to the connection's socket (non-blocking),
// reads come from the connection's buffer.
int TransportWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* t = static_cast<TLSStream::Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    // A peer that is gone gives EPIPE, never SIGPIPE.
    ssize_t n = ::send(t->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else if (t->error == 0) {
      t->error = errno;
    }
    return 0;
  }
}

int TransportRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* t = static_cast<TLSStream::Transport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (t->start == t->end) {
    // The connection reads the socket when OpenSSL asks for more.
    BIO_set_retry_read(b);
    return 0;
  }
  const size_t n = std::min(len, t->end - t->start);
  std::memcpy(data, t->in.get() + t->start, n);
  t->start += n;
  *got = n;
  return 1;
}

long TransportCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: nothing to flush. Nothing else
  // (duplication, pending counts, kernel TLS) applies.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int TransportCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* TransportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zolt socket");
    if (m) {
      BIO_meth_set_write_ex(m, TransportWrite);
      BIO_meth_set_read_ex(m, TransportRead);
      BIO_meth_set_ctrl(m, TransportCtrl);
      BIO_meth_set_create(m, TransportCreate);
    }
    return m;
  }();
  return method;
}

// SSL_get_error needs an empty queue before each call. Failures leave it
// empty (see failure()), so this is a look, rarely a clearing: clearing an
// empty queue costs more than the record's cipher work.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

TLSStream::TLSStream(asio::ip::tcp::socket socket, SSL_CTX* ctx) : plain_(std::move(socket)) {
  ErrorCode ignored;
  plain_.socket().non_blocking(true, ignored);
  transport_.fd = plain_.socket().native_handle();
  BIO_METHOD* method = TransportMethod();
  ssl_ = method ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl_ ? BIO_new(method) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, &transport_);
  SSL_set_bio(ssl_, bio, bio);
  // An idle kept-alive connection holds no record buffers; OpenSSL takes
  // what was received in one call rather than a header and then the rest
  // of each record.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TLSStream::~TLSStream() {
  // The BIO goes with the SSL; the socket closes after both.
  if (ssl_) SSL_free(ssl_);
}

ErrorCode TLSStream::failure(int sslError) {
  const unsigned long queued = ERR_get_error();
  ErrorCode ec;
  if (transport_.error != 0) {
    // As Asio reports its socket's failures.
    ec = ErrorCode(transport_.error, boost::system::system_category());
  } else if (sslError == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (queued != 0 && (sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL)) {
    ec = ErrorCode(static_cast<int>(queued), asio::error::get_ssl_category());
  } else if (sslError == SSL_ERROR_SYSCALL) {
    ec = asio::ssl::error::unspecified_system_error;
  } else {
    ec = asio::ssl::error::unexpected_result;
  }
  ERR_clear_error();
  return ec;
}

asio::awaitable<ErrorCode> TLSStream::receive() {
  if (receiving_) {
    // A write that needs the peer's bytes while a read waits for them (no
    // such case without renegotiation): the waiting read fills the buffer.
    ErrorCode ec = co_await plain_.Wait(asio::ip::tcp::socket::wait_read);
    co_return ec;
  }
  if (!transport_.in) transport_.in.reset(new char[kReceive]);
  receiving_ = true;
  auto [ec, n] = co_await plain_.ReadSome(asio::buffer(transport_.in.get(), kReceive));
  receiving_ = false;
  transport_.start = 0;
  transport_.end = n;
  // The end of the stream counts as such only after the peer's
  // close_notify; other failures of the socket are passed on.
  if (ec == asio::error::eof && !(SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)) {
    ec = asio::ssl::error::stream_truncated;
  }
  co_return ec;
}

asio::awaitable<ErrorCode> TLSStream::waitFor(int r) {
  const int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) {
    ErrorCode ec = co_await receive();
    co_return ec;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    ErrorCode ec = co_await plain_.Wait(asio::ip::tcp::socket::wait_write);
    co_return ec;
  }
  co_return failure(e);
}

asio::awaitable<ErrorCode> TLSStream::Handshake() {
  if (!ssl_) co_return asio::error::no_memory;
  for (;;) {
    // Every step of the handshake waits on the transport: once the
    // deadline has passed it fails at once, as a read or write would.
    if (plain_.PastDeadline()) co_return boost::beast::error::timeout;
    ClearErrors();
    const int r = SSL_do_handshake(ssl_);
    // OpenSSL finishes a handshake whose session tickets could not be
    // sent; Asio's stream, which sends them itself, fails it, and so do we.
    if (r == 1 && transport_.error != 0) {
      co_return ErrorCode(transport_.error, boost::system::system_category());
    }
    if (r == 1) co_return ErrorCode();
    ErrorCode ec = co_await waitFor(r);
    if (ec) co_return ec;
  }
}

asio::awaitable<TLSStream::IoResult> TLSStream::readSome(void* data, size_t size) {
  if (size == 0) co_return IoResult{ErrorCode(), 0};
  for (;;) {
    // What OpenSSL holds already is read past the deadline too; the socket
    // is not.
    if (plain_.PastDeadline() && !SSL_has_pending(ssl_) && transport_.start == transport_.end) {
      co_return IoResult{boost::beast::error::timeout, 0};
    }
    ClearErrors();
    size_t got = 0;
    const int r = SSL_read_ex(ssl_, data, size, &got);
    if (r == 1) co_return IoResult{ErrorCode(), got};
    ErrorCode ec = co_await waitFor(r);
    if (ec) co_return IoResult{ec, 0};
  }
}

asio::awaitable<ErrorCode> TLSStream::writeAll(const void* data, size_t size) {
  for (;;) {
    if (plain_.PastDeadline()) co_return boost::beast::error::timeout;
    ClearErrors();
    size_t written = 0;
    // Without partial writes, success means all of it; a retry after a
    // wait takes the same arguments.
    const int r = SSL_write_ex(ssl_, data, size, &written);
    if (r == 1) co_return ErrorCode();
    ErrorCode ec = co_await waitFor(r);
    if (ec) co_return ec;
  }
}

asio::awaitable<ErrorCode> TLSStream::writeParts(const asio::const_buffer* parts, size_t n) {
  ErrorCode ec;
  for (size_t i = 0; i < n && !ec; ++i) {
    const char* data = static_cast<const char*>(parts[i].data());
    size_t size = parts[i].size();
    while (size > 0 && !ec) {
      // Nothing gathered and a piece that fills a record or ends the
      // write: no copy.
      if (gather_.empty() && (size >= kRecord || i + 1 == n)) {
        ec = co_await writeAll(data, size);
        break;
      }
      const size_t take = std::min(size, kRecord - gather_.size());
      gather_.append(data, take);
      data += take;
      size -= take;
      if (gather_.size() == kRecord) {
        ec = co_await writeAll(gather_.data(), gather_.size());
        gather_.clear();
      }
    }
  }
  if (!ec && !gather_.empty()) ec = co_await writeAll(gather_.data(), gather_.size());
  gather_.clear();
  co_return ec;
}

asio::awaitable<ErrorCode> TLSStream::Shutdown() {
  if (!ssl_) co_return ErrorCode();
  for (;;) {
    if (plain_.PastDeadline()) co_return boost::beast::error::timeout;
    ClearErrors();
    int r = SSL_shutdown(ssl_);
    // Our close_notify is out: the second call waits for the peer's.
    if (r == 0) r = SSL_shutdown(ssl_);
    if (r == 1) co_return ErrorCode();
    ErrorCode ec = co_await waitFor(r);
    if (ec) co_return ec;
  }
}

}  // namespace zolt::http
