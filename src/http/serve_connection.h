// One client connection of the server: requests read one after another
// (HTTP/1.1 keep-alive) from any stream, handed to the handler, and the
// responses written back. A template over the stream, so that plain TCP,
// TLS and an in-memory stream all run the same code. Included only by the
// networking files.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body.h"
#include "http/client.h"
#include "http/handler.h"
#include "http/wait_queue.h"
#include "http/request_head.h"
#include "http/server.h"
#include "http/tunnel.h"
#include "http/wire.h"
#include "platform/strings.h"

namespace zolt::http {

namespace serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using RequestParser = wire::Parser<true>;

// The request body as it arrives on the client connection. It reads through
// the session's parser and is cut off (reads fail) once the session has
// finished the exchange, so a body kept elsewhere never touches a
// connection that has moved on or gone.
template <class Stream>
class RequestBody : public Body {
 public:
  RequestBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
              bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {}

  asio::awaitable<platform::Result<std::string_view>> Read() override {
    for (;;) {
      if (detached_) co_return platform::Fail("http: invalid Read on closed Body");
      if (failed_) co_return platform::Fail("http: read on failed Body");
      if (parser_.is_done()) co_return std::string_view();
      if (expectContinue_) {
        // The client waits for our go-ahead before sending the body.
        expectContinue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await wire::Write(stream_, asio::buffer(kContinue));
        if (ec) co_return platform::Fail(ec.message());
      }
      if (!chunk_) chunk_.reset(new char[kChunk]);
      parser_.SetOutput(chunk_.get(), kChunk);
      auto ec = co_await wire::ReadBodySome(stream_, buffer_, parser_);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        timedOut_ = ec == beast::error::timeout;
        // A broken chunk or trailer, as opposed to a connection that ended
        // or stalled.
        malformed_ = ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                     ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
        failure_ = ec == beast::error::timeout ? "i/o timeout" : ec.message();
        co_return platform::Fail(failure_);
      }
      received_ += static_cast<int64_t>(parser_.Used());
      if (parser_.Used() > 0) co_return std::string_view(chunk_.get(), parser_.Used());
    }
  }

  void Detach() { detached_ = true; }
  bool Complete() const { return !failed_ && parser_.is_done(); }
  bool Malformed() const { return malformed_; }
  // The read deadline passed while the body was arriving.
  bool TimedOut() const { return timedOut_; }
  int64_t Received() const { return received_; }
  // Why a read failed ("" while none has).
  const std::string& Failure() const { return failure_; }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool expectContinue_;
  bool detached_ = false;
  bool failed_ = false;
  bool malformed_ = false;
  bool timedOut_ = false;
  int64_t received_ = 0;
  std::string failure_;
  static constexpr size_t kChunk = 16384;
  std::unique_ptr<char[]> chunk_;  // made on the first read: most requests have no body
};

// A short plain-text answer for requests that never reach the handler; the
// connection closes after it.
template <class Stream>
asio::awaitable<void> WriteRefusal(Stream& stream, const ServerOptions& opt, int code) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  std::string text = "HTTP/1.1 " + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                     status;
  wire::ExpiresAfter(stream, opt.WriteTimeout);
  co_await wire::Write(stream, asio::buffer(text));
}

inline bool NoBodyStatus(int code) {
  return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// Writes res to the client, streaming its body. Returns false when the
// connection cannot be used further.
template <class Stream>
asio::awaitable<bool> WriteResponse(Stream& stream, const ServerOptions& opt, const Request& req,
                                    Response& res, bool keepAlive, const std::string& remote) {
  bool headOnly = req.Method == "HEAD";
  bool noBody = NoBodyStatus(res.StatusCode);
  wire::Framing framing = wire::Framing::kNone;
  std::string head;
  // Early Hints go first; a 1.0 client knows no interim answers.
  if (req.Version >= 11) {
    for (const InterimResponse& hint : res.Interim) {
      head += "HTTP/1.1 " + std::to_string(hint.StatusCode) + " ";
      head += StatusText(hint.StatusCode);
      head += "\r\n";
      wire::AppendHeaderLines(head, hint.Header);
      head += "\r\n";
    }
  }
  head += "HTTP/1.1 " + std::to_string(res.StatusCode) + " ";
  std::string_view reason = StatusText(res.StatusCode);
  head += reason.empty() ? "status code " + std::to_string(res.StatusCode) : std::string(reason);
  head += "\r\n";
  wire::AppendHeaderLines(head, res.Header);
  if (!noBody) {
    if (res.ContentLength >= 0) {
      head += "Content-Length: " + std::to_string(res.ContentLength) + "\r\n";
      framing = wire::Framing::kLength;
    } else if (headOnly) {
      // the length is unknown and no body follows: say nothing about it
    } else if (req.Version >= 11) {
      head += "Transfer-Encoding: chunked\r\n";
      framing = wire::Framing::kChunked;
    } else {
      keepAlive = false;  // the end of the body is the end of the connection
      framing = wire::Framing::kUntilClose;
    }
  }
  if (res.Upgraded) {
    head += "Connection: Upgrade\r\n";
  } else {
    if (!keepAlive && req.Version >= 11) head += "Connection: close\r\n";
    if (keepAlive && req.Version < 11) head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  wire::ExpiresAfter(stream, opt.WriteTimeout);
  if (headOnly || noBody) framing = wire::Framing::kNone;
  int64_t sent = 0;
  // A stream that may never end: the header goes at once, without waiting
  // for the first piece, and each piece has the write deadline to itself.
  const bool streaming = res.Streaming && framing != wire::Framing::kNone;
  std::chrono::milliseconds perWrite(0);
  if (streaming) {
    auto [ec, n] = co_await wire::Write(stream, asio::buffer(head));
    if (ec) co_return false;
    head.clear();
    perWrite = opt.WriteTimeout;
  }
  std::string failed = co_await wire::WriteMessage(stream, head, res.Body.get(), framing,
                                                   res.ContentLength, perWrite, nullptr, &sent);
  static const std::string kTimedOut = beast::error_code(beast::error::timeout).message();
  if (failed == kTimedOut && opt.OnDeadline) {
    opt.OnDeadline({"WriteTimeout", opt.WriteTimeout, remote, req.Method, req.RequestURI, sent,
                    framing == wire::Framing::kLength ? res.ContentLength : -1});
  }
  // A body that broke off must not look complete: the connection ends.
  co_return failed.empty() && keepAlive;
}

// What the two directions of a tunnel and its watch share; on the
// connection's io_context only.
struct TunnelWatch {
  explicit TunnelWatch(const asio::any_io_executor& executor) : wake(executor) {}
  std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();
  int running = 2;
  bool cut = false;
  asio::steady_timer wake;  // the watch's wait; cancelled when a direction ends
};

template <class Stream>
void CutTunnel(Stream& client, Upgrade& up, TunnelWatch& watch) {
  if (watch.cut) return;
  watch.cut = true;
  wire::Cut(client);
  up.backend->Cut();
}

constexpr size_t kTunnelChunk = 16384;

// Client to backend: what the client sent behind its request first.
template <class Stream>
asio::awaitable<void> TunnelFromClient(Stream& client, std::string early, Upgrade& up,
                                       std::shared_ptr<TunnelWatch> watch) {
  if (!early.empty()) {
    auto [ec, n] = co_await up.backend->Write(asio::buffer(early));
    if (ec) co_return;
  }
  std::unique_ptr<char[]> chunk(new char[kTunnelChunk]);
  for (;;) {
    auto [ec, n] = co_await wire::ReadSome(client, asio::buffer(chunk.get(), kTunnelChunk));
    if (ec || n == 0) co_return;
    watch->lastActive = std::chrono::steady_clock::now();
    auto [wec, written] = co_await up.backend->Write(asio::buffer(chunk.get(), n));
    if (wec) co_return;
    watch->lastActive = std::chrono::steady_clock::now();
  }
}

// Backend to client: what the backend sent behind its 101 first.
template <class Stream>
asio::awaitable<void> TunnelFromBackend(Stream& client, Upgrade& up,
                                        std::shared_ptr<TunnelWatch> watch) {
  std::string early = up.backend->TakeEarlyBytes();
  if (!early.empty()) {
    auto [ec, n] = co_await wire::Write(client, asio::buffer(early));
    if (ec) co_return;
  }
  std::unique_ptr<char[]> chunk(new char[kTunnelChunk]);
  for (;;) {
    auto [ec, n] = co_await up.backend->ReadSome(asio::buffer(chunk.get(), kTunnelChunk));
    if (ec || n == 0) co_return;
    watch->lastActive = std::chrono::steady_clock::now();
    auto [wec, written] = co_await wire::Write(client, asio::buffer(chunk.get(), n));
    if (wec) co_return;
    watch->lastActive = std::chrono::steady_clock::now();
  }
}

// Copies bytes both ways between the client and the upgraded backend
// connection until either side closes or fails, or neither sends anything
// for the idle timeout; then both are cut. buffer holds what the client
// sent behind its request. A graceful stop's cut of the client connection
// ends it like a close.
template <class Stream>
asio::awaitable<void> RunTunnel(Stream& client, beast::flat_buffer& buffer, Upgrade& up) {
  auto executor = co_await asio::this_coro::executor;
  wire::NoDeadline(client);
  auto watch = std::make_shared<TunnelWatch>(executor);
  std::string early(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  // Whichever direction ends first ends the other.
  auto ended = [watch, &client, &up](std::exception_ptr) {
    CutTunnel(client, up, *watch);
    --watch->running;
    watch->wake.cancel();
  };
  asio::co_spawn(executor, TunnelFromClient(client, std::move(early), up, watch), ended);
  asio::co_spawn(executor, TunnelFromBackend(client, up, watch), ended);
  while (watch->running > 0) {
    const auto quietUntil = watch->lastActive + up.idleTimeout;
    watch->wake.expires_at(watch->cut ? std::chrono::steady_clock::time_point::max() : quietUntil);
    auto [ec] = co_await watch->wake.async_wait(wire::kTuple);
    if (!ec && !watch->cut &&
        std::chrono::steady_clock::now() >= watch->lastActive + up.idleTimeout) {
      CutTunnel(client, up, *watch);
    }
  }
}

}  // namespace serve

// Serves requests on stream until the peer leaves, a deadline passes, a
// request is refused or a response ends the connection. With a state, a
// graceful stop of the server may end it too: between requests, or after
// the response in flight (see ConnectionState).
template <class Stream>
boost::asio::awaitable<void> ServeConnection(Stream& stream, const ServerOptions& opt,
                                             const Handler& handler, std::string remote, bool tls,
                                             ConnectionState* state) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  using namespace serve;
  beast::flat_buffer buffer;
  // The backend connection that only this client connection may use again;
  // it closes with this connection, however long a request copy lives.
  auto keptBackend = std::make_shared<BackendSlot>();
  struct CloseOnExit {
    BackendSlot& slot;
    ~CloseOnExit() { slot.Close(); }
  } closeOnExit{*keptBackend};
  bool first = true;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: wait for the next request's first byte. The first request's
      // read deadline runs from here, a later one's from that byte.
      if (state) {
        state->busy = false;
        // A new connection waits for its first request also during a
        // graceful stop (the answer then says "Connection: close"): its
        // client sent that request to a listener that was open, and does
        // not send it again when the connection closes unanswered, as it
        // would on a connection it reused.
        state->fresh = first;
        if (state->draining && !first) co_return;
      }
      wire::ExpiresAfter(stream, first ? opt.ReadTimeout : opt.IdleTimeout);
      auto [ec, n] = co_await wire::ReadSome(stream, buffer.prepare(4096));
      if (ec) co_return;
      buffer.commit(n);
    }
    if (state) {
      state->busy = true;
      state->fresh = false;
    }
    if (!first) wire::ExpiresAfter(stream, opt.ReadTimeout);
    first = false;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<uint64_t>(opt.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);
    {
      auto ec = co_await wire::ReadHeader(stream, buffer, parser);
      if (ec == bhttp::error::header_limit) {
        if (opt.OnRefusal)
          opt.OnRefusal({ServerRefusal::kHeadTooLarge, 431, remote, "", "", ec.message()});
        co_await WriteRefusal(stream, opt, 431);
        co_return;
      }
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == beast::error::timeout || ec == asio::error::connection_reset) {
        co_return;
      }
      if (ec) {
        if (opt.OnRefusal) opt.OnRefusal({ServerRefusal::kBadHead, 400, remote, "", "", ec.message()});
        co_await WriteRefusal(stream, opt, 400);
        co_return;
      }
    }
    RequestHead head = TakeRequestHead(parser);
    if (head.refusal != 0) {
      if (opt.OnRefusal) {
        opt.OnRefusal({ServerRefusal::kBadHead, head.refusal, remote, std::move(head.method),
                       std::move(head.target), std::move(head.why)});
      }
      co_await WriteRefusal(stream, opt, head.refusal);
      co_return;
    }
    RequestPtr req = std::move(head.request);
    req->RemoteAddr = remote;
    req->TLS = tls;
    req->KeptBackend = keptBackend;
    std::shared_ptr<RequestBody<Stream>> body;
    // However this exchange ends, a body still referenced elsewhere (an
    // attack record keeps its request) must stop reading this connection.
    struct DetachOnExit {
      std::shared_ptr<RequestBody<Stream>>& body;
      ~DetachOnExit() {
        if (body) body->Detach();
      }
    } detachOnExit{body};
    if (!parser.is_done()) {
      bool expect = platform::ToLowerASCII(req->Header.Get("Expect")) == "100-continue";
      body = std::make_shared<RequestBody<Stream>>(stream, buffer, parser, expect);
      req->Body = body;
    }
    bool keepAlive = parser.keep_alive();
    // The handler may give the request another body of another length.
    const int64_t declaredLength = req->ContentLength;

    ResponsePtr res;
    try {
      res = co_await handler(req);
    } catch (const std::exception&) {
      res = nullptr;
    }
    // Whatever the handler made of a request whose body turned out to be
    // malformed, the request was never a valid one.
    if (body && body->Malformed()) {
      if (opt.OnRefusal) {
        opt.OnRefusal({ServerRefusal::kBrokenBody, 400, remote, req->Method, req->RequestURI,
                       body->Failure()});
      }
      co_await WriteRefusal(stream, opt, 400);
      co_return;
    }
    // A body the read deadline cut: whatever the handler made of the part
    // that arrived (a backend sees it break off), the client was too slow.
    if (body && body->TimedOut()) {
      if (opt.OnDeadline) {
        opt.OnDeadline({"ReadTimeout", opt.ReadTimeout, remote, req->Method, req->RequestURI,
                        body->Received(), declaredLength});
      }
      if (opt.OnRefusal) {
        opt.OnRefusal({ServerRefusal::kSlowBody, 408, remote, req->Method, req->RequestURI,
                       body->Failure()});
      }
      co_await WriteRefusal(stream, opt, 408);
      co_return;
    }
    if (!res) res = EmptyResponse(500);
    // A body the handler left unread cannot be skipped safely: the
    // connection ends after this response.
    if (body && !body->Complete()) keepAlive = false;
    if (res->Close) keepAlive = false;
    if (state && state->draining) keepAlive = false;
    if (res->Upgraded) {
      // The connection carries another protocol from here on, and ends
      // with it.
      if (co_await WriteResponse(stream, opt, *req, *res, true, remote)) {
        co_await RunTunnel(stream, buffer, *res->Upgraded);
      }
      co_return;
    }
    bool ok = co_await WriteResponse(stream, opt, *req, *res, keepAlive, remote);
    if (!ok) co_return;
    if (res->LowPriority) co_await WaitBehindOthers();
  }
}

// Serves one connection that no graceful stop knows of.
template <class Stream>
boost::asio::awaitable<void> ServeConnection(Stream& stream, const ServerOptions& opt,
                                             const Handler& handler, std::string remote, bool tls) {
  return ServeConnection(stream, opt, handler, std::move(remote), tls,
                         static_cast<ConnectionState*>(nullptr));
}

}  // namespace zolt::http
