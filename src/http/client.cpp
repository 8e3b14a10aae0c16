#include "http/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <cerrno>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body.h"
#include "http/gzip_body.h"
#include "http/header_lookup.h"
#include "http/hop_by_hop.h"
#include "http/plain_stream.h"
#include "http/tunnel.h"
#include "http/wire.h"
#include "platform/host_port.h"
#include "platform/strings.h"

namespace zolt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;  // sized literals: no strlen per comparison

struct BackendConn {
  explicit BackendConn(tcp::socket s) : plain(std::move(s)) {}
  // A plain connection reads and writes here.
  PlainStream plain;
  // Set for a TLS connection, which takes the socket over from plain: all
  // reading and writing then goes through tls, over tcpStream.
  std::unique_ptr<beast::tcp_stream> tcpStream;
  std::unique_ptr<asio::ssl::stream<beast::tcp_stream&>> tls;
  // A request body went out on this connection: it may serve no other
  // client connection.
  bool carriedBody = false;

  void ExpiresAfter(std::chrono::milliseconds d) {
    if (tcpStream) {
      tcpStream->expires_after(d);
    } else {
      plain.ExpiresAfter(d);
    }
  }
  // Ends the waiting reads and writes.
  void Cancel() {
    if (tcpStream) {
      tcpStream->cancel();
    } else {
      plain.Cancel();
    }
  }
  // Waits of any length: a tunnel watches its silence itself.
  void NoDeadline() {
    if (tcpStream) {
      tcpStream->expires_never();
    } else {
      plain.ExpiresAfter(std::chrono::hours(24 * 365));
    }
  }
  tcp::socket& Socket() { return tcpStream ? tcpStream->socket() : plain.socket(); }
  int Fd() {
    return tcpStream ? tcpStream->socket().native_handle() : plain.socket().native_handle();
  }
  // Whether the backend has closed the connection, or sent something
  // nobody asked for, while it was idle: either way it cannot carry another
  // exchange. Looks without reading and without waiting. A connection idle
  // for a moment only is taken as it is: backends close idle connections
  // after seconds, and under load the look would cost a system call per
  // request.
  bool Broken(Clock::duration idle = kLookAfter) {
    if (buffer.size() != 0) return true;
    if (idle < kLookAfter) return false;
    char byte;
    const ssize_t n = ::recv(Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
  static constexpr Clock::duration kLookAfter = std::chrono::milliseconds(100);
  // When the connection was last kept idle.
  Clock::time_point idleSince;
  beast::flat_buffer buffer;
  // Response body bytes land here; kept with the connection so that a
  // response costs no large allocation.
  std::array<char, 16384> chunk;
};

namespace {

using Conn = BackendConn;
using wire::Outgoing;
using ResponseParser = wire::Parser<false>;

// The pool key of a backend address on an io_context. The last one a
// thread made is kept: a thread serves one request after another to the
// same few backends.
std::string PoolKeyOf(const std::string& addr, const void* context) {
  thread_local std::string lastAddr;
  thread_local const void* lastContext = nullptr;
  thread_local std::string lastKey;
  if (context != lastContext || addr != lastAddr) {
    lastKey = addr + "#" + std::to_string(reinterpret_cast<uintptr_t>(context));
    lastAddr = addr;
    lastContext = context;
  }
  return lastKey;
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

}  // namespace

const char* const kClientCipherList =
    "AES256-GCM-SHA384:"              // 0x009D
    "AES128-GCM-SHA256:"              // 0x009C
    "AES128-SHA:"                     // 0x002F
    "AES128-SHA256:"                  // 0x003C
    "ECDHE-RSA-AES128-SHA256:"        // 0xC027
    "ECDHE-ECDSA-AES128-SHA:"         // 0xC009
    "ECDHE-ECDSA-AES256-SHA:"         // 0xC00A
    "ECDHE-RSA-AES128-SHA:"           // 0xC013
    "ECDHE-RSA-AES256-SHA:"           // 0xC014
    "ECDHE-ECDSA-AES128-SHA256:"      // 0xC023
    "ECDHE-RSA-AES128-GCM-SHA256:"    // 0xC02F
    "ECDHE-ECDSA-AES128-GCM-SHA256:"  // 0xC02B
    "ECDHE-RSA-AES256-GCM-SHA384:"    // 0xC030
    "ECDHE-ECDSA-AES256-GCM-SHA384:"  // 0xC02C
    "ECDHE-RSA-CHACHA20-POLY1305:"    // 0xCCA8
    "ECDHE-ECDSA-CHACHA20-POLY1305:"  // 0xCCA9
    "AES256-SHA";                     // 0x0035

namespace {

std::shared_ptr<asio::ssl::context> NewClientTLSContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // RC4 and 3DES are broken and TLS 1.0/1.1 deprecated: backends get TLS
  // 1.2 or 1.3 with the remaining suites.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(native, kClientCipherList);
  SSL_CTX_set1_groups_list(native, "P-256:X25519");
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(native, kALPN, sizeof kALPN - 1);
  boost::system::error_code ignored;
  // The system's trust store; without it every verified handshake fails,
  // which is the safe outcome.
  ctx->set_default_verify_paths(ignored);
  return ctx;
}

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The endpoint of an IP address and a numeric port, or nothing when either
// needs a lookup.
std::optional<tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number == 0 || number > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(number));
}

std::string HandshakeFailure(asio::ssl::stream<beast::tcp_stream&>& tls,
                             const boost::system::error_code& ec) {
  std::string text = "tls: " + ErrorText(ec);
  long verify = SSL_get_verify_result(tls.native_handle());
  if (verify != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(verify));
  return text;
}

}  // namespace

struct Client::Pool : std::enable_shared_from_this<Client::Pool> {
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };
  // Keys name the backend address and the io_context, so each thread works
  // on its own shard and the shards' locks are hardly ever contended.
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<Idle>> idle;
  };

  explicit Pool(ClientOptions o) : opts(std::move(o)), tls(NewClientTLSContext()) {}

  Shard& shardOf(const std::string& key) { return shards[std::hash<std::string>{}(key) % kShards]; }

  std::unique_ptr<Conn> Take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> dropped;  // closed after the lock
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.idle.find(key);
    if (it == shard.idle.end()) return nullptr;
    auto now = Clock::now();
    while (!it->second.empty()) {
      Idle entry = std::move(it->second.back());
      it->second.pop_back();
      total.fetch_sub(1);
      if (now - entry.since <= opts.IdleConnTimeout && !entry.conn->Broken(now - entry.since)) {
        return std::move(entry.conn);
      }
      dropped.push_back(std::move(entry.conn));
    }
    return nullptr;
  }

  // Keeps a connection whose exchange ended cleanly, and that carried no
  // request body, for any later request to the same key.
  void Put(const std::string& key, std::unique_ptr<Conn> conn) {
    if (conn->buffer.size() != 0 || conn->carriedBody) return;
    const asio::any_io_executor executor = conn->plain.socket().get_executor();
    {
      Shard& shard = shardOf(key);
      std::lock_guard<std::mutex> lock(shard.mu);
      // Found before it is made: a lookup among a few keys compares them
      // without hashing, where operator[] always hashes.
      auto found = shard.idle.find(key);
      auto& list = found != shard.idle.end() ? found->second : shard.idle[key];
      auto now = Clock::now();
      // The oldest entries sit at the front; drop those past their lifetime.
      size_t expired = 0;
      while (expired < list.size() && now - list[expired].since > opts.IdleConnTimeout) ++expired;
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(expired));
      total.fetch_sub(expired);
      if (list.size() >= opts.MaxIdleConnsPerHost) {
        list.erase(list.begin());
        total.fetch_sub(1);
      }
      if (total.fetch_add(1) >= opts.MaxIdleConns) {
        total.fetch_sub(1);
        return;  // full: this connection closes
      }
      list.push_back(Idle{std::move(conn), now});
    }
    if (!sweeping.exchange(true)) StartSweeping(executor);
  }

  size_t Count() const { return total.load(); }

  // Closes the idle connections that have reached their lifetime or that
  // the backend has closed (all of them with all). Returns how long until
  // the next look.
  Clock::duration Sweep(bool all = false) {
    std::vector<std::unique_ptr<Conn>> dropped;  // closed after the locks
    const auto now = Clock::now();
    for (Shard& shard : shards) {
      std::lock_guard<std::mutex> lock(shard.mu);
      for (auto it = shard.idle.begin(); it != shard.idle.end();) {
        auto& list = it->second;
        for (size_t i = 0; i < list.size();) {
          if (all || now - list[i].since > opts.IdleConnTimeout || list[i].conn->Broken()) {
            dropped.push_back(std::move(list[i].conn));
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            total.fetch_sub(1);
          } else {
            ++i;
          }
        }
        it = list.empty() ? shard.idle.erase(it) : std::next(it);
      }
    }
    return SweepPeriod();
  }

  // A backend that closes its idle connections is noticed within a second;
  // a connection reaches its lifetime within a tenth of it.
  Clock::duration SweepPeriod() const {
    return std::clamp<Clock::duration>(opts.IdleConnTimeout / 10, std::chrono::milliseconds(10),
                                       std::chrono::seconds(1));
  }

  void StartSweeping(const asio::any_io_executor& executor);

  static constexpr size_t kShards = 16;
  ClientOptions opts;
  std::shared_ptr<asio::ssl::context> tls;
  std::array<Shard, kShards> shards;
  std::atomic<size_t> total{0};
  // Whether a sweeping task runs; it ends when the pool is empty.
  std::atomic<bool> sweeping{false};
};

namespace {

// Looks over the idle connections while there are any. It holds the pool
// weakly: a pool that goes away ends it.
asio::awaitable<void> SweepIdle(std::weak_ptr<Client::Pool> weak) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  Clock::duration next = std::chrono::milliseconds(10);
  if (auto pool = weak.lock()) next = pool->SweepPeriod();
  for (;;) {
    timer.expires_after(next);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    next = pool->Sweep();
    if (pool->Count() == 0) {
      pool->sweeping.store(false);
      // A connection put in meanwhile found the flag still set.
      if (pool->Count() == 0 || pool->sweeping.exchange(true)) co_return;
    }
  }
}

}  // namespace

void Client::Pool::StartSweeping(const asio::any_io_executor& executor) {
  // Runs where the connection was put; it touches other threads'
  // connections only while they sit idle in the pool, under its lock.
  asio::co_spawn(executor, SweepIdle(weak_from_this()), asio::detached);
}

BackendSlot::BackendSlot() = default;
BackendSlot::~BackendSlot() = default;

void BackendSlot::Close() {
  closed_ = true;
  conn_.reset();
}

// The slot's fields are the client's business alone.
struct ClientAccess {
  // Where a connection goes after an exchange that ended cleanly: the shared
  // pool, or, when it carried a request body, the client connection's slot.
  static void Keep(Client::Pool& pool, const std::string& key,
                   const std::weak_ptr<BackendSlot>& weakSlot, std::unique_ptr<Conn> conn) {
    if (!conn->carriedBody) {
      pool.Put(key, std::move(conn));
      return;
    }
    auto slot = weakSlot.lock();
    if (!slot || slot->closed_ || conn->buffer.size() != 0) return;
    conn->idleSince = Clock::now();
    slot->key_ = key;
    slot->conn_ = std::move(conn);
  }

  static std::unique_ptr<Conn> Take(BackendSlot* slot, const std::string& key) {
    if (!slot || !slot->conn_ || slot->key_ != key) return nullptr;
    std::unique_ptr<Conn> conn = std::move(slot->conn_);
    if (conn->Broken(Clock::now() - conn->idleSince)) return nullptr;
    return conn;
  }
};

namespace {

// A backend response body read straight from the backend connection. When
// it has been read to its end on a connection that may be used again, the
// connection is kept.
class BackendBody : public Body {
 public:
  BackendBody(std::shared_ptr<Client::Pool> pool, std::string addr, std::weak_ptr<BackendSlot> slot,
              std::unique_ptr<Conn> conn, std::unique_ptr<ResponseParser> parser,
              std::chrono::milliseconds timeout, bool reusable)
      : pool_(std::move(pool)),
        addr_(std::move(addr)),
        slot_(std::move(slot)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        timeout_(timeout),
        reusable_(reusable) {}

  asio::awaitable<platform::Result<std::string_view>> Read() override {
    for (;;) {
      if (!conn_) co_return platform::Fail("read on closed response body");
      if (parser_->is_done()) {
        if (reusable_) ClientAccess::Keep(*pool_, addr_, slot_, std::move(conn_));
        conn_.reset();
        co_return std::string_view();
      }
      parser_->SetOutput(conn_->chunk.data(), conn_->chunk.size());
      conn_->ExpiresAfter(timeout_);
      boost::system::error_code ec;
      if (!wire::ParseBuffered(conn_->buffer, *parser_, ec)) {
        if (conn_->tls) {
          ec = co_await wire::ReadBodySome(*conn_->tls, conn_->buffer, *parser_);
        } else {
          ec = co_await wire::ReadBodySome(conn_->plain, conn_->buffer, *parser_);
        }
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        conn_.reset();
        co_return platform::Fail(ErrorText(ec));
      }
      if (parser_->Used() > 0) co_return std::string_view(conn_->chunk.data(), parser_->Used());
    }
  }

 private:
  std::shared_ptr<Client::Pool> pool_;
  std::string addr_;
  std::weak_ptr<BackendSlot> slot_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  std::chrono::milliseconds timeout_;
  bool reusable_;
};

asio::awaitable<platform::Result<std::unique_ptr<Conn>>> Dial(std::string addr,
                                                              std::chrono::milliseconds timeout) {
  auto split = platform::SplitAddr(addr, platform::BareIPv6::kAllowed);
  if (!split) co_return platform::Fail("dial tcp " + addr + ": missing port");
  std::string host = std::move(split->host);
  std::string port = std::move(split->port);
  if (host.empty()) host = "localhost";
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream connecting(executor);
  boost::system::error_code ec;
  if (auto literal = LiteralEndpoint(host, port)) {
    // An address needs no lookup. The resolver runs its lookups one after
    // another on a thread of its own, so under a storm of new backend
    // connections every dial would queue behind the others there.
    connecting.expires_after(timeout);
    std::tie(ec) = co_await connecting.async_connect(*literal, kTuple);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
    if (rec) {
      co_return platform::Fail("dial tcp " + addr + ": lookup " + host + ": " + rec.message());
    }
    connecting.expires_after(timeout);
    tcp::endpoint ep;
    std::tie(ec, ep) = co_await connecting.async_connect(results, kTuple);
  }
  if (ec) co_return platform::Fail("dial tcp " + addr + ": connect: " + ErrorText(ec));
  boost::system::error_code ignored;
  connecting.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::make_unique<Conn>(connecting.release_socket());
}

// A backend connection that switched protocols. It never goes back to a
// pool: it closes with the tunnel.
class UpgradedBackend : public UpgradedConn {
 public:
  explicit UpgradedBackend(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {
    conn_->NoDeadline();
  }

  std::string TakeEarlyBytes() override {
    const auto data = conn_->buffer.data();
    std::string early(static_cast<const char*>(data.data()), data.size());
    conn_->buffer.consume(data.size());
    return early;
  }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    if (conn_->tls) co_return co_await wire::ReadSome(*conn_->tls, buffer);
    co_return co_await wire::ReadSome(conn_->plain, buffer);
  }

  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    if (conn_->tls) co_return co_await wire::Write(*conn_->tls, buffer);
    co_return co_await wire::Write(conn_->plain, buffer);
  }

  void Cut() override {
    boost::system::error_code ignored;
    conn_->Socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn_->Cancel();
  }

 private:
  std::unique_ptr<Conn> conn_;
};

// Whether a request asks the backend to switch protocols: only then is a
// 101 an answer rather than a fault.
bool AsksUpgrade(const Request& req) {
  return req.Header.Has("Upgrade") && HasConnectionToken(req.Header, "upgrade");
}

struct Attempt {
  ResponsePtr response;
  std::string error;
  bool retry = false;  // failed on a reused connection before anything came back
  bool clientSide = false;  // the client's body failed, not the backend
};

const int kClientSideIdentity = 0;

// The request body on its way to a backend. It stops handing out pieces once
// the backend has answered, and tells a failure of the client's side (the
// client left, was too slow, or broke its framing) from a failure of the
// backend's.
class OutgoingBody : public Body {
 public:
  explicit OutgoingBody(Body& body) : body_(body) {}

  asio::awaitable<platform::Result<std::string_view>> Read() override {
    if (stopped) co_return platform::Fail("request body cut: the backend answered first");
    auto piece = co_await body_.Read();
    // A read cut because the backend answered is no failure of the client's.
    if (stopped) co_return platform::Fail("request body cut: the backend answered first");
    if (!piece) clientFailed = true;
    co_return piece;
  }

  bool stopped = false;
  bool clientFailed = false;

 private:
  Body& body_;
};

// A request body bigger than this, or of unknown length, is sent while the
// answer is awaited, so that a backend that answers early (413, 401, a
// redirect) and stops reading is heard. A smaller one fits the socket
// buffers and goes out before the answer is read.
constexpr int64_t kSentAheadBody = 64 * 1024;

// What the task that sends a request body tells the exchange that awaits
// the answer.
struct Sending {
  Sending(asio::any_io_executor executor, Body& body) : finished(executor), body(body) {
    finished.expires_at(Clock::time_point::max());
  }
  bool done = false;
  std::string error;  // why the request did not go out whole; "" when it did
  bool headerTimedOut = false;
  asio::steady_timer finished;  // cancelled when the task ends
  asio::cancellation_signal stop;
  OutgoingBody body;
};

template <class Stream>
asio::awaitable<void> SendRequest(Stream& stream, Conn& conn, const Outgoing& out,
                                  const ClientOptions& opts, std::shared_ptr<Sending> sending,
                                  bool& bodyStarted) {
  sending->error = co_await wire::WriteMessage(stream, out.head, &sending->body, out.framing,
                                               out.length, opts.IOTimeout, &bodyStarted);
  if (sending->body.stopped) co_return;
  if (sending->body.clientFailed) {
    // Without its whole body the request is void: no answer is awaited.
    conn.Cancel();
    co_return;
  }
  // The answer's header is due within its time from now, whether the body
  // went out whole or the backend stopped taking it.
  if (!conn.tcpStream) {
    conn.ExpiresAfter(opts.ResponseHeaderTimeout);
    co_return;
  }
  // A Beast stream keeps the deadline that a waiting read began with.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(opts.ResponseHeaderTimeout);
  auto [ec] = co_await timer.async_wait(kTuple);
  if (!ec) {
    sending->headerTimedOut = true;
    conn.Cancel();
  }
}

asio::awaitable<Attempt> Exchange(std::shared_ptr<Client::Pool> pool, const ClientOptions& opts,
                                  const std::string& poolKey, std::unique_ptr<Conn> conn,
                                  bool reused, Request& req, const Outgoing& out,
                                  bool& bodyStarted) {
  Attempt result;
  const bool hasBody = out.framing != wire::Framing::kNone;
  if (hasBody) conn->carriedBody = true;
  const bool sendAhead =
      hasBody && (out.framing != wire::Framing::kLength || out.length > kSentAheadBody);
  std::shared_ptr<Sending> sending;
  // Set when the request did not go out whole: the backend answered, or
  // stopped reading, before its end.
  std::string sendFailure;
  if (sendAhead) {
    auto executor = co_await asio::this_coro::executor;
    sending = std::make_shared<Sending>(executor, *req.Body);
    // Until the body is out, the header read waits as long as each write may.
    conn->ExpiresAfter(opts.IOTimeout);
    auto onEnd = asio::bind_cancellation_slot(sending->stop.slot(), [sending](std::exception_ptr) {
      sending->done = true;
      sending->finished.cancel();
    });
    if (conn->tls) {
      asio::co_spawn(executor, SendRequest(*conn->tls, *conn, out, opts, sending, bodyStarted),
                     onEnd);
    } else {
      asio::co_spawn(executor, SendRequest(conn->plain, *conn, out, opts, sending, bodyStarted),
                     onEnd);
    }
  } else {
    std::unique_ptr<OutgoingBody> body;
    if (req.Body) body = std::make_unique<OutgoingBody>(*req.Body);
    std::string failed;
    if (conn->tls) {
      failed = co_await wire::WriteMessage(*conn->tls, out.head, body.get(), out.framing,
                                           out.length, opts.IOTimeout, &bodyStarted);
    } else {
      failed = co_await wire::WriteMessage(conn->plain, out.head, body.get(), out.framing,
                                           out.length, opts.IOTimeout, &bodyStarted);
    }
    if (!failed.empty()) {
      // A backend that stopped reading the body may have answered before it
      // closed; that answer is read below. Anything else ends here.
      if (!bodyStarted || (body && body->clientFailed)) {
        result.error = failed;
        result.clientSide = body && body->clientFailed;
        // Nothing of a bodiless request can have reached a backend that had
        // closed the kept connection.
        result.retry = reused && !bodyStarted;
        co_return result;
      }
      sendFailure = failed;
    }
  }

  auto parser = std::make_unique<ResponseParser>();
  boost::system::error_code ec;
  std::vector<InterimResponse> hints;
  for (int interim = 0;; ++interim) {
    parser->header_limit(1 << 20);
    parser->body_limit(boost::none);
    if (req.Method == "HEAD"sv) parser->skip(true);
    // While a body is sent ahead, its sending task keeps the deadline. The
    // task starts at once and may have failed already on the client's side.
    if (!sending) conn->ExpiresAfter(opts.ResponseHeaderTimeout);
    if (sending && sending->body.clientFailed) {
      ec = asio::error::operation_aborted;
      break;
    }
    if (conn->tls) {
      ec = co_await wire::ReadHeader(*conn->tls, conn->buffer, *parser);
    } else {
      ec = co_await wire::ReadHeader(conn->plain, conn->buffer, *parser);
    }
    if (ec) break;
    int code = parser->status;
    // Interim answers (100 Continue and the like) precede the real one.
    // Early Hints go on to the client; the others (100 Continue to a body
    // already on its way) concern this connection only.
    if (code >= 100 && code < 200 && code != 101 && interim < 8) {
      if (code == 103) hints.push_back(InterimResponse{code, std::move(parser->header)});
      parser = std::make_unique<ResponseParser>();
      continue;
    }
    break;
  }

  if (sending) {
    if (!sending->done) {
      // The answer (or a failure) came before the body was out: the rest of
      // the body is not sent.
      sending->body.stopped = true;
      sending->stop.emit(asio::cancellation_type::terminal);
      conn->Cancel();
      // The task ends soon: its waits are cut, and it cancels the timer.
      (void)co_await sending->finished.async_wait(kTuple);
      if (sendFailure.empty()) sendFailure = "request body cut: the backend answered first";
    } else if (!sending->error.empty()) {
      sendFailure = sending->error;
    }
    if (sending->body.clientFailed) {
      result.error = sending->error;
      result.clientSide = true;
      co_return result;
    }
    if (ec && sending->headerTimedOut) ec = beast::error::timeout;
  }
  if (ec) {
    if (!sendFailure.empty()) {
      // The backend neither took the whole body nor answered.
      result.error = sendFailure;
    } else if (ec == beast::error::timeout) {
      result.error = "timeout awaiting response headers";
    } else {
      result.error = ErrorText(ec);
      result.retry = reused && !bodyStarted &&
                     (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                      ec == asio::error::connection_reset);
    }
    co_return result;
  }
  if (parser->status == 101) {
    if (!AsksUpgrade(req) || !sendFailure.empty()) {
      // No upgrade was asked for: what follows is not HTTP.
      result.error = "unexpected 101 Switching Protocols";
      co_return result;
    }
    auto res = std::make_shared<Response>();
    res->StatusCode = 101;
    res->Header = std::move(parser->header);
    res->ContentLength = 0;
    res->Interim = std::move(hints);
    res->Upgraded = std::make_shared<Upgrade>();
    res->Upgraded->backend = std::make_unique<UpgradedBackend>(std::move(conn));
    result.response = std::move(res);
    co_return result;
  }

  auto res = std::make_shared<Response>();
  res->StatusCode = parser->status;
  res->Header = std::move(parser->header);
  res->Interim = std::move(hints);
  auto len = parser->content_length();
  if (len) {
    res->ContentLength = static_cast<int64_t>(*len);
  } else {
    res->ContentLength = parser->is_done() && req.Method != "HEAD"sv ? 0 : -1;
  }
  // Used again only when both sides ended their messages as framed and
  // neither asked to close.
  const bool reusable = sendFailure.empty() && parser->keep_alive();
  if (parser->is_done()) {
    if (reusable) ClientAccess::Keep(*pool, poolKey, req.KeptBackend, std::move(conn));
  } else {
    res->Body = std::make_shared<BackendBody>(pool, poolKey, req.KeptBackend, std::move(conn),
                                              std::move(parser), opts.IOTimeout, reusable);
  }
  result.response = std::move(res);
  co_return result;
}

}  // namespace

bool FailedOnClientSide(const platform::Error& err) {
  return err.Is(platform::Error::Sentinel("", &kClientSideIdentity));
}

Client::Client(ClientOptions options) : options_(options), pool_(std::make_shared<Pool>(options)) {}

Client::~Client() = default;

size_t Client::IdleCount() const {
  return pool_->Count();
}

void Client::CloseIdle() {
  pool_->Sweep(/*all=*/true);
}

namespace {

// Starts TLS on a fresh connection: the server name as SNI (not for an IP
// address) and, when verifying, the chain against the trust store and the
// certificate against the server name.
asio::awaitable<platform::Status> StartTLS(Conn& conn, asio::ssl::context& ctx, const TLSDial& dial,
                                           std::chrono::milliseconds timeout) {
  conn.tcpStream = std::make_unique<beast::tcp_stream>(std::move(conn.plain.socket()));
  conn.tls = std::make_unique<asio::ssl::stream<beast::tcp_stream&>>(*conn.tcpStream, ctx);
  auto& tls = *conn.tls;
  if (!dial.ServerName.empty() && !IsIPLiteral(dial.ServerName)) {
    SSL_set_tlsext_host_name(tls.native_handle(), dial.ServerName.c_str());
  }
  if (dial.Verify) {
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(dial.ServerName));
  } else {
    tls.set_verify_mode(asio::ssl::verify_none);
  }
  conn.tcpStream->expires_after(timeout);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) co_return platform::Fail(HandshakeFailure(tls, ec));
  co_return platform::Status{};
}

}  // namespace

asio::awaitable<platform::Result<ResponsePtr>> Client::Do(RequestPtr req, std::string addr,
                                                          TLSDial tls) {
  const auto [acceptEncoding, range, upgrade] =
      ValuesOf(req->Header, {"Accept-Encoding", "Range", "Upgrade"});
  bool gzip = !options_.DisableCompression && FirstValue(acceptEncoding).empty() &&
              FirstValue(range).empty() && req->Method != "HEAD"sv;

  // The header goes out without "Host" (the request line's host is sent)
  // and asking for gzip; it is copied only to replace an empty
  // "Accept-Encoding" in its place.
  // An upgrade request says so in "Connection", which the header lines
  // never carry.
  const bool asksUpgrade = upgrade && HasConnectionToken(req->Header, "upgrade");
  const std::string_view upgradeLine = asksUpgrade ? "Connection: Upgrade\r\n" : "";
  Outgoing out;
  if (!gzip) {
    out = wire::FrameRequest(*req, req->Header, "Host", upgradeLine);
  } else if (!acceptEncoding) {
    // A literal line unless an upgrade line must follow it.
    constexpr std::string_view kAskGzip = "Accept-Encoding: gzip\r\n";
    const std::string lines =
        upgradeLine.empty() ? std::string() : std::string(kAskGzip).append(upgradeLine);
    out = wire::FrameRequest(*req, req->Header, "Host", lines.empty() ? kAskGzip : lines);
  } else {
    Header sent = req->Header;
    sent.Set("Accept-Encoding", "gzip");
    out = wire::FrameRequest(*req, sent, "Host", upgradeLine);
  }
  if (out.framing == wire::Framing::kNone) req->Body = nullptr;

  // A request is sent again on a fresh connection only when a kept one
  // turned out to be closed by the backend and sending it twice is harmless.
  const std::string_view method = req->Method;
  const bool replayable = !req->Body && (method == "GET"sv || method == "HEAD"sv ||
                                         method == "OPTIONS"sv || method == "TRACE"sv);
  bool bodyStarted = false;
  // Connections are kept per io_context: a connection is used only by the
  // thread that made it.
  auto executor = co_await asio::this_coro::executor;
  const auto& context = asio::query(executor, asio::execution::context);
  std::string poolKey = PoolKeyOf(addr, &context);
  // A TLS connection serves only the name and verification it was made for.
  if (tls.Enabled) poolKey += (tls.Verify ? "#tls#" : "#tls-unverified#") + tls.ServerName;
  Attempt attempt;
  for (int tries = 0; tries < 2; ++tries) {
    // The client connection's own backend connection first: it is the only
    // one that may have carried this client's earlier bodies.
    auto conn = ClientAccess::Take(req->KeptBackend.get(), poolKey);
    if (!conn) conn = pool_->Take(poolKey);
    bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = co_await Dial(addr, options_.DialTimeout);
      if (!dialed) co_return platform::Fail(dialed.error());
      conn = std::move(*dialed);
      if (tls.Enabled) {
        auto started = co_await StartTLS(*conn, *pool_->tls, tls, options_.DialTimeout);
        if (!started) co_return platform::Fail(started.error());
      }
    }
    attempt = co_await Exchange(pool_, options_, poolKey, std::move(conn), reused, *req, out,
                                bodyStarted);
    if (attempt.response || !attempt.retry || !replayable) break;
  }
  if (!attempt.response) {
    if (attempt.clientSide) {
      co_return platform::Fail(platform::Error::Sentinel(attempt.error, &kClientSideIdentity));
    }
    co_return platform::Fail(attempt.error);
  }

  ResponsePtr res = std::move(attempt.response);
  res->Request = req;
  if (gzip && res->Body && platform::EqualFoldASCII(res->Header.Get("Content-Encoding"), "gzip")) {
    res->Header.Del("Content-Encoding");
    res->Header.Del("Content-Length");
    res->ContentLength = -1;
    res->Body = NewGunzipBody(std::move(res->Body));
  }
  co_return res;
}

}  // namespace zolt::http
