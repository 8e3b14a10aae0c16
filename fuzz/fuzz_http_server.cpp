// Raw client bytes, pipelined requests included, fed to the server's
// connection loop over an in-memory stream. Checks what must hold for any
// input: an accepted request has exactly one framing, its body has the
// length it declared, what zolt would send on to a backend reads back as
// exactly the same request, and once a request was refused or its body
// could not be read, no further request is handled or answered.
//
// The first input byte chooses how the connection behaves: bit 0 whether
// the handler reads request bodies, bits 1-3 the largest read the stream
// returns (1, 2, 4, ... 128 bytes, or everything at once).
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

#include "http/reverse_proxy.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  State st;
  st.readBodies = data[0] & 1;
  const int shift = (data[0] >> 1) & 7;
  const size_t maxRead = shift == 7 ? SIZE_MAX : size_t(1) << shift;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  MemoryStream stream(io.get_executor(), in, maxRead);
  ServerOptions opt;
  opt.MaxHeaderBytes = 4096;
  Handler handler = [&st](RequestPtr req) { return Handle(&st, std::move(req)); };
  asio::co_spawn(io, ServeConnection(stream, opt, handler, "192.0.2.1:1234", false),
                 asio::detached);
  io.run();

  // One answer per handled request, in order; a refusal (or a body found
  // malformed) is the last thing the connection says.
  const std::vector<int> statuses = Statuses(stream.out);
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
