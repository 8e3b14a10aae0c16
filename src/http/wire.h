// What the server and the backend client share on the wire: a parser that
// fills zolt's own Header (no per-field size cap beyond the header limit)
// and hands body bytes to a caller's buffer, and a writer that frames a
// streamed body. Included only by the networking files.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body.h"
#include "http/header.h"
#include "http/message.h"
#include "http/plain_stream.h"
#include "http/tls_stream.h"

namespace zolt::http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The reads and writes of the message code, for Beast streams (TCP with a
// timer per operation) and for PlainStream and TLSStream, whose deadlines
// cost no timer and whose parsing of bytes already buffered costs no round
// through the io_context.
using IoResult = std::tuple<boost::system::error_code, size_t>;

// Our own streams, which the constrained forms below serve.
template <class Stream>
concept OwnStream = std::same_as<Stream, PlainStream> || std::same_as<Stream, TLSStream>;

template <class Stream>
void ExpiresAfter(Stream& stream, std::chrono::steady_clock::duration d) {
  beast::get_lowest_layer(stream).expires_after(d);
}
template <OwnStream Stream>
void ExpiresAfter(Stream& stream, std::chrono::steady_clock::duration d) {
  stream.ExpiresAfter(d);
}

// Lifts the deadline: waits of any length.
template <class Stream>
void NoDeadline(Stream& stream) {
  beast::get_lowest_layer(stream).expires_never();
}
template <OwnStream Stream>
void NoDeadline(Stream& stream) {
  stream.ExpiresAfter(std::chrono::hours(24 * 365));
}

// Ends the connection under whatever waits on it: the peer sees it close,
// the waiting reads and writes fail.
template <class Stream>
void Cut(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  boost::system::error_code ignored;
  lowest.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
  lowest.cancel();
}
template <OwnStream Stream>
void Cut(Stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
  stream.Cancel();
}

template <class Stream, class MutableBuffers>
boost::asio::awaitable<IoResult> ReadSome(Stream& stream, const MutableBuffers& buffers) {
  co_return co_await stream.async_read_some(buffers, kTuple);
}
template <OwnStream Stream, class MutableBuffers>
boost::asio::awaitable<IoResult> ReadSome(Stream& stream, const MutableBuffers& buffers) {
  return stream.ReadSome(buffers);
}

template <class Stream, class ConstBuffers>
boost::asio::awaitable<IoResult> Write(Stream& stream, const ConstBuffers& buffers) {
  co_return co_await boost::asio::async_write(stream, buffers, kTuple);
}
template <OwnStream Stream, class ConstBuffers>
boost::asio::awaitable<IoResult> Write(Stream& stream, const ConstBuffers& buffers) {
  return stream.Write(buffers);
}

// Reads until parser has the whole header; what is buffered already is
// parsed first.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> ReadHeader(
    Stream& stream, beast::flat_buffer& buffer, bhttp::basic_parser<isRequest>& parser) {
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
  co_return ec;
}
// Parses what is buffered, reading only when the parser needs more: once
// (untilHeader false) or until the header is complete. The same steps and
// errors as Beast's reads.
template <OwnStream Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> ParsePlain(Stream& stream,
                                                             beast::flat_buffer& buffer,
                                                             bhttp::basic_parser<isRequest>& parser,
                                                             bool untilHeader) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  for (;;) {
    if (untilHeader && parser.is_header_done()) co_return ec;
    // One read_some: parse, and read while the parser needs more.
    bool parse = buffer.size() != 0;
    for (;;) {
      if (parse) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec != bhttp::error::need_more) break;
      }
      parse = true;
      const size_t size = beast::read_size(buffer, 65536);
      if (size == 0) co_return bhttp::error::buffer_overflow;
      auto [rec, n] = co_await stream.ReadSome(buffer.prepare(size));
      buffer.commit(n);
      if (rec == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::error::end_of_stream;
        // The caller sees the end of the stream on its next read.
        ec = {};
        parser.put_eof(ec);
        co_return ec;
      }
      if (rec) co_return rec;
    }
    if (ec || !untilHeader) co_return ec;
  }
}
template <OwnStream Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> ReadHeader(
    Stream& stream, beast::flat_buffer& buffer, bhttp::basic_parser<isRequest>& parser) {
  return ParsePlain(stream, buffer, parser, true);
}

// Parses the bytes already buffered, without reading: whether that settled
// what ReadBodySome would give (ec then holds it). It did not when nothing
// is buffered or the parser needs more; ReadBodySome goes on from there.
// A small body comes in the read of its header, and is parsed here without
// a coroutine of its own.
template <bool isRequest>
bool ParseBuffered(beast::flat_buffer& buffer, bhttp::basic_parser<isRequest>& parser,
                   boost::system::error_code& ec) {
  if (buffer.size() == 0) return false;
  buffer.consume(parser.put(buffer.data(), ec));
  return ec != bhttp::error::need_more;
}

// Parses body bytes into the parser's output, reading once when none are
// buffered.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> ReadBodySome(
    Stream& stream, beast::flat_buffer& buffer, bhttp::basic_parser<isRequest>& parser) {
  auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
  co_return ec;
}
template <OwnStream Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> ReadBodySome(
    Stream& stream, beast::flat_buffer& buffer, bhttp::basic_parser<isRequest>& parser) {
  return ParsePlain(stream, buffer, parser, false);
}

// The canonical form of a name the parser recognised as field f, in
// whatever case it came ("" for an unknown field): the parser accepts only
// token names and matches them without regard to case, so every spelling
// of f has the canonical form of Beast's own.
inline std::string_view CanonicalFieldName(bhttp::field f) {
  static const auto* names = [] {
    constexpr size_t kFields = static_cast<size_t>(bhttp::field::xref) + 1;
    auto* t = new std::array<std::string, kFields>();
    for (size_t i = 1; i < kFields; ++i) {
      const auto name = bhttp::to_string(static_cast<bhttp::field>(i));
      (*t)[i] = CanonicalHeaderKey(std::string_view(name.data(), name.size()));
    }
    return t;
  }();
  const auto i = static_cast<size_t>(f);
  return i < names->size() ? std::string_view((*names)[i]) : std::string_view();
}

template <bool isRequest>
class Parser : public bhttp::basic_parser<isRequest> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  int status = 0;
  Header header;

  // Where the next body bytes go; Used() tells how many arrived.
  void SetOutput(char* data, size_t size) {
    out_ = data;
    size_ = size;
    used_ = 0;
  }
  size_t Used() const { return used_; }

 private:
  using ec_t = boost::system::error_code;
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v,
                       ec_t&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, beast::string_view, int v, ec_t&) override {
    status = code;
    version = v;
  }
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     ec_t&) override {
    std::string v(value.data(), value.size());
    if (const std::string_view canonical = CanonicalFieldName(f); !canonical.empty()) {
      header.AddCanonical(canonical, std::move(v));
    } else {
      header.Add(std::string_view(name.data(), name.size()), std::move(v));
    }
  }
  void on_header_impl(ec_t&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ec_t&) override {}
  size_t on_body_impl(beast::string_view body, ec_t& ec) override { return put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, ec_t&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, ec_t& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(ec_t&) override {}

  size_t put(beast::string_view body, ec_t& ec) {
    size_t n = out_ ? std::min(body.size(), size_ - used_) : 0;
    if (n > 0) std::memcpy(out_ + used_, body.data(), n);
    used_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  char* out_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
};

// Header lines of h, each value on its own line, leaving out the names the
// writer sets itself and skip, when given (a canonical name).
inline void AppendHeaderLines(std::string& out, const Header& h, std::string_view skip = {}) {
  using namespace std::string_view_literals;  // sized literals: no strlen per comparison
  const auto written = [skip](const Header::Entry& e) {
    const std::string_view n = e.name;
    return n != "Content-Length"sv && n != "Transfer-Encoding"sv && n != "Connection"sv &&
           (skip.empty() || n != skip);
  };
  // An empty User-Agent means "send none".
  const auto sent = [](const Header::Entry& e, const std::string& v) {
    return !v.empty() || std::string_view(e.name) != "User-Agent"sv;
  };
  // The lines are measured first and then copied into place.
  size_t size = 0;
  for (const auto& e : h.Entries()) {
    if (!written(e)) continue;
    for (const auto& v : e.values)
      if (sent(e, v)) size += e.name.size() + v.size() + 4;
  }
  const size_t start = out.size();
  out.reserve(start + size + 64);  // room for the framing lines that follow
  out.resize(start + size);
  char* p = out.data() + start;
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  for (const auto& e : h.Entries()) {
    if (!written(e)) continue;
    for (const auto& v : e.values) {
      if (!sent(e, v)) continue;
      put(e.name);
      put(": ");
      put(v);
      put("\r\n");
    }
  }
}

enum class Framing { kNone, kLength, kChunked, kUntilClose };

// A request as it goes to a backend: its request line and header block and
// how its body is framed.
struct Outgoing {
  std::string head;
  Framing framing = Framing::kNone;
  int64_t length = 0;
};

// Frames req for a backend: the request line with the URL's path and query,
// Host (req.Host, else the URL's host), the fields (framing fields left
// out, and skip when given), extraLine (whole header lines, may be empty)
// and the body's framing, which only req.ContentLength decides. A request
// without a body that usually has one says "Content-Length: 0".
inline Outgoing FrameRequest(const Request& req, const Header& fields, std::string_view skip = {},
                             std::string_view extraLine = {}) {
  Outgoing out;
  const std::string& host = req.Host.empty() ? req.URL.Host : req.Host;
  // Room for the whole head at once: every field counted, whether written
  // or not, and the framing lines.
  size_t room = req.Method.size() + req.URL.Path.size() + req.URL.RawQuery.size() + host.size() +
                extraLine.size() + 128;
  for (const auto& e : fields.Entries())
    for (const auto& v : e.values) room += e.name.size() + v.size() + 4;
  out.head.reserve(room);
  out.head += req.Method;
  out.head += ' ';
  req.URL.AppendRequestURI(out.head);
  out.head += " HTTP/1.1\r\nHost: ";
  out.head += host;
  out.head += "\r\n";
  AppendHeaderLines(out.head, fields, skip);
  out.head += extraLine;
  if (req.Body && req.ContentLength > 0) {
    out.framing = Framing::kLength;
    out.length = req.ContentLength;
    out.head += "Content-Length: " + std::to_string(req.ContentLength) + "\r\n";
  } else if (req.Body && req.ContentLength < 0) {
    out.framing = Framing::kChunked;
    out.head += "Transfer-Encoding: chunked\r\n";
  } else if (const std::string_view m = req.Method; m == "POST" || m == "PUT" || m == "PATCH") {
    out.head += "Content-Length: 0\r\n";
  }
  out.head += "\r\n";
  return out;
}

// Writes head (the message's header block, may be empty) and then body with
// the framing; for kLength, exactly length bytes must come. The head goes
// out together with the first piece of the body, in one write. perWrite,
// when positive, is the deadline of each write. Returns an error text,
// empty on success.
template <class Stream>
boost::asio::awaitable<std::string> WriteMessage(Stream& stream, std::string_view head, Body* body,
                                                 Framing framing, int64_t length,
                                                 std::chrono::milliseconds perWrite,
                                                 bool* bodyStarted = nullptr,
                                                 int64_t* bodySent = nullptr) {
  int64_t sent = 0;
  bool more = framing != Framing::kNone;
  while (more || !head.empty()) {
    std::string_view piece;
    if (more && body) {
      if (bodyStarted) *bodyStarted = true;
      auto got = co_await body->Read();
      if (!got) co_return got.error().message();
      piece = *got;
    }
    sent += static_cast<int64_t>(piece.size());
    if (framing == Framing::kLength && sent > length) co_return "body longer than its length";
    if (more && piece.empty()) {
      if (framing == Framing::kLength && sent != length) co_return "body shorter than its length";
      more = false;
    }
    char chunkHead[24];
    std::array<boost::asio::const_buffer, 4> parts{};  // unused entries stay empty
    size_t n = 0;
    if (!head.empty()) parts[n++] = boost::asio::buffer(head);
    if (framing == Framing::kChunked && !piece.empty()) {
      int len = std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", piece.size());
      parts[n++] = boost::asio::buffer(chunkHead, static_cast<size_t>(len));
      parts[n++] = boost::asio::buffer(piece);
      parts[n++] = boost::asio::buffer("\r\n", 2);
    } else if (framing == Framing::kChunked && !more) {
      parts[n++] = boost::asio::buffer("0\r\n\r\n", 5);
    } else if (!piece.empty()) {
      parts[n++] = boost::asio::buffer(piece);
    }
    head = std::string_view();
    if (n == 0) continue;
    if (perWrite.count() > 0) ExpiresAfter(stream, perWrite);
    auto [ec, written] = co_await Write(stream, parts);
    if (ec) co_return ec.message();
    if (bodySent) *bodySent = sent;
  }
  co_return std::string();
}

}  // namespace zolt::http::wire
