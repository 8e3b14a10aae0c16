// Raw client bytes, pipelined requests included, fed to the server's
// connection loop over an in-memory stream. Checks what must hold for any
// input: an accepted request has exactly one framing, its body has the
// length it declared, what zolt would send on to a backend reads back as
// exactly the same request with the target the client sent, byte for
// byte, and once a request was refused or its body could not be read, no
// further request is handled or answered. A request of its own with a
// target taken from the input is accepted exactly when the target holds
// no control character or blank and its path decodes.
//
// The first input byte chooses how the connection behaves: bit 0 whether
// the handler reads request bodies, bits 1-3 the largest read the stream
// returns (1, 2, 4, ... 128 bytes, or everything at once).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/hop_by_hop.h"
#include "http/serve_connection.h"

namespace asio = boost::asio;
using namespace zolt::http;

namespace {

// A connection whose client side is a fixed string of bytes.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::string_view in, size_t maxRead)
      : ex_(std::move(ex)), in_(in), maxRead_(maxRead) {}

  executor_type get_executor() { return ex_; }
  template <class Duration>
  void expires_after(Duration) {}  // nothing here ever waits
  void expires_never() {}
  // What ending a tunnel asks of a connection; there is no socket here.
  struct NoSocket {
    void shutdown(asio::socket_base::shutdown_type, boost::system::error_code&) {}
  };
  NoSocket& socket() { return socket_; }
  void cancel() {}

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          boost::system::error_code ec;
          size_t n = 0;
          if (asio::buffer_size(bufs) > 0) {
            if (pos_ >= in_.size()) {
              ec = asio::error::eof;
            } else {
              const size_t left = std::min(in_.size() - pos_, maxRead_);
              n = asio::buffer_copy(bufs, asio::buffer(in_.data() + pos_, left));
              pos_ += n;
            }
          }
          Complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& bufs) {
          const size_t before = out.size();
          out.resize(before + asio::buffer_size(bufs));
          asio::buffer_copy(asio::buffer(out.data() + before, out.size() - before), bufs);
          Complete(std::move(handler), boost::system::error_code(), out.size() - before);
        },
        token, buffers);
  }

  std::string out;  // everything the server wrote

 private:
  template <class Handler>
  void Complete(Handler handler, boost::system::error_code ec, size_t n) {
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  NoSocket socket_;
  executor_type ex_;
  std::string_view in_;
  size_t maxRead_;
  size_t pos_ = 0;
};

struct State {
  bool readBodies = false;
  int handled = 0;
  bool ended = false;  // a request after which the connection must end was handled
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Feeds bytes to a parser (past its own body-storing helper of that name).
template <bool isRequest>
size_t Put(wire::Parser<isRequest>& parser, std::string_view bytes, boost::system::error_code& ec) {
  return static_cast<boost::beast::http::basic_parser<isRequest>&>(parser).put(
      asio::buffer(bytes.data(), bytes.size()), ec);
}

// Parses bytes as one request the way the server does; the request and
// its body, or null when it is refused or incomplete. *used gets the bytes
// it took.
RequestPtr ParseOne(std::string_view bytes, std::string* body, size_t* used) {
  wire::Parser<true> parser;
  parser.eager(true);
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  std::vector<char> chunk(bytes.size() + 1);
  parser.SetOutput(chunk.data(), chunk.size());
  boost::system::error_code ec;
  *used = 0;
  while (!parser.is_done()) {
    const size_t n = Put(parser, bytes.substr(*used), ec);
    *used += n;
    if (ec || n == 0) return nullptr;
    if (parser.is_header_done() && !parser.is_done() && *used == bytes.size()) return nullptr;
  }
  body->assign(chunk.data(), parser.Used());
  RequestHead head = TakeRequestHead(parser);
  return head.request;
}

// The target a backend must be sent for what the client sent: an
// origin-form target byte for byte; of any other form, what follows its
// scheme and authority, with the "/" that routing puts before a path
// without one.
std::string ForwardedTarget(const Request& req) {
  std::string_view t = req.RequestURI;
  if (t.starts_with('/')) return std::string(t);
  if (req.Method == "CONNECT") {
    t = {};
  } else if (const size_t colon = t.find(':'); t != "*" && colon != std::string_view::npos) {
    t.remove_prefix(colon + 1);
    if (t.starts_with("//")) t.remove_prefix(std::min(t.find_first_of("/?", 2), t.size()));
  }
  return t.starts_with('/') ? std::string(t) : "/" + std::string(t);
}

// What the server takes as a target: no control character or blank, and a
// path (up to the first "?") whose escapes all decode.
bool AcceptableTarget(std::string_view t) {
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7f) return false;
  if (!t.starts_with('/')) return true;
  const std::string_view path = t.substr(0, t.find('?'));
  for (size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
    if (at + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[at + 2])))
      return false;
  }
  return true;
}

// The request as zolt sends it on: hop-by-hop fields gone, the path and
// Host set by routing, the body framed anew.
void CheckForwarded(const Request& req, const std::string& body) {
  Request out = req;
  RemoveHopByHopHeaders(out.Header);
  if (out.URL.Path.empty() || out.URL.Path[0] != '/') out.URL.Path = "/" + out.URL.Path;
  out.Host = "backend.test";
  out.Header.Del("Host");
  if (out.ContentLength == 0) out.Body = nullptr;
  wire::Outgoing o = wire::FrameRequest(out, out.Header);
  std::string bytes = o.head;
  if (o.framing == wire::Framing::kLength) {
    bytes += body;
  } else if (o.framing == wire::Framing::kChunked) {
    char size[24];
    if (!body.empty()) {
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      bytes += size + body + "\r\n";
    }
    bytes += "0\r\n\r\n";
  }
  std::string again;
  size_t used = 0;
  RequestPtr back = ParseOne(bytes, &again, &used);
  Check(back != nullptr);
  Check(used == bytes.size());
  Check(back->Method == req.Method);
  Check(back->RequestURI == out.URL.RequestURI());
  // The target went on as the client sent it, byte for byte.
  Check(AcceptableTarget(req.RequestURI));
  Check(back->RequestURI == ForwardedTarget(req));
  Check(again == (o.framing == wire::Framing::kNone ? std::string() : body));
}

asio::awaitable<ResponsePtr> Handle(State* st, RequestPtr req) {
  Check(!st->ended);
  ++st->handled;
  const Header& h = req->Header;
  Check(!(h.Has("Content-Length") && h.Has("Transfer-Encoding")));
  Check(req->ContentLength >= -1);
  Check((req->ContentLength == -1) == h.Has("Transfer-Encoding"));
  Check(req->Version == 10 || req->Version == 11);
  if (const auto* hosts = h.Values("Host")) Check(hosts->size() == 1);
  Check((req->Body != nullptr) == (req->ContentLength != 0));

  if (!req->Body) {
    CheckForwarded(*req, "");
  } else if (st->readBodies) {
    auto body = co_await ReadAll(*req->Body, 1 << 20);
    if (body) {
      if (req->ContentLength >= 0) Check(body->size() == static_cast<size_t>(req->ContentLength));
      CheckForwarded(*req, *body);
    } else {
      st->ended = true;
    }
  } else {
    st->ended = true;  // a body left unread ends the connection
  }
  co_return EmptyResponse(204);
}

// The statuses of the responses in bytes, in order; 100 Continue left out.
// A response without a length ends with the bytes.
std::vector<int> Statuses(std::string_view bytes) {
  std::vector<int> out;
  std::vector<char> sink(bytes.size() + 1);
  size_t pos = 0;
  while (pos < bytes.size()) {
    wire::Parser<false> parser;
    parser.eager(true);
    parser.SetOutput(sink.data(), sink.size());
    boost::system::error_code ec;
    pos += Put(parser, bytes.substr(pos), ec);
    if (ec == boost::beast::http::error::need_more) ec = {};
    if (!ec && !parser.is_done() && parser.is_header_done() && pos == bytes.size()) {
      parser.put_eof(ec);
    }
    Check(!ec && parser.is_done());
    if (parser.status != 100) out.push_back(parser.status);
  }
  return out;
}

}  // namespace

// Serves one connection whose client sends in; the statuses of the answers.
std::vector<int> Serve(State& st, std::string_view in, size_t maxRead) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), in, maxRead);
  ServerOptions opt;
  opt.MaxHeaderBytes = 4096;
  Handler handler = [&st](RequestPtr req) { return Handle(&st, std::move(req)); };
  asio::co_spawn(io, ServeConnection(stream, opt, handler, "192.0.2.1:1234", false),
                 asio::detached);
  io.run();
  return Statuses(stream.out);
}

// The bytes after the input's first blank, up to the next control
// character or blank (the first target, for an input that starts with a
// request line), put after a "/": a request with this target is handled
// exactly when its path decodes, and is forwarded byte for byte.
void CheckTarget(std::string_view in) {
  const size_t blank = in.find(' ');
  std::string target = "/";
  for (unsigned char c : in.substr(blank == std::string_view::npos ? 0 : blank + 1)) {
    if (c <= 0x20 || c == 0x7f) break;
    target += static_cast<char>(c);
  }
  if (target.size() > 2048) return;  // the header limit would refuse it first
  State st;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::vector<int> statuses = Serve(st, request, SIZE_MAX);
  Check(statuses.size() == 1);
  Check((st.handled == 1) == AcceptableTarget(target));
  Check(statuses[0] == (st.handled == 1 ? 204 : 400));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  State st;
  st.readBodies = data[0] & 1;
  const int shift = (data[0] >> 1) & 7;
  const size_t maxRead = shift == 7 ? SIZE_MAX : size_t(1) << shift;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckTarget(in);

  // One answer per handled request, in order; a refusal (or a body found
  // malformed) is the last thing the connection says.
  const std::vector<int> statuses = Serve(st, in, maxRead);
  const size_t handled = static_cast<size_t>(st.handled);
  Check(statuses.size() == handled || statuses.size() == handled + 1);
  for (size_t i = 0; i + 1 < statuses.size(); ++i) Check(statuses[i] == 204);
  if (!statuses.empty() && statuses.back() != 204) {
    const int last = statuses.back();
    Check(last == 400 || last == 431 || last == 501);
  }
  if (statuses.size() == handled + 1) Check(statuses.back() != 204);
  return 0;
}
