// What the server and the backend client share on the wire: a parser that
// fills zolt's own Header (no per-field size cap beyond the header limit)
// and hands body bytes to a caller's buffer, and a writer that frames a
// streamed body. Included only by the networking files.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/body.h"
#include "http/header.h"

namespace zolt::http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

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
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     ec_t&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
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
// writer sets itself.
inline void AppendHeaderLines(std::string& out, const Header& h) {
  for (const auto& e : h.Entries()) {
    if (e.name == "Content-Length" || e.name == "Transfer-Encoding" || e.name == "Connection") {
      continue;
    }
    for (const auto& v : e.values) {
      // An empty User-Agent means "send none".
      if (e.name == "User-Agent" && v.empty()) continue;
      out += e.name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
}

enum class Framing { kNone, kLength, kChunked, kUntilClose };

// Writes body with the framing; for kLength, exactly length bytes must
// come. perWrite, when positive, is the deadline of each write. Returns an
// error text, empty on success.
template <class Stream>
boost::asio::awaitable<std::string> WriteBody(Stream& stream, Body* body, Framing framing,
                                              int64_t length, std::chrono::milliseconds perWrite,
                                              bool* bodyStarted = nullptr) {
  if (framing == Framing::kNone) co_return std::string();
  int64_t sent = 0;
  for (;;) {
    std::string_view piece;
    if (body) {
      if (bodyStarted) *bodyStarted = true;
      auto got = co_await body->Read();
      if (!got) co_return got.error().message();
      piece = *got;
    }
    if (perWrite.count() > 0) beast::get_lowest_layer(stream).expires_after(perWrite);
    if (piece.empty()) {
      if (framing == Framing::kLength && sent != length) co_return "body shorter than its length";
      if (framing == Framing::kChunked) {
        auto [ec, n] = co_await boost::asio::async_write(
            stream, boost::asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
        if (ec) co_return ec.message();
      }
      co_return std::string();
    }
    sent += static_cast<int64_t>(piece.size());
    if (framing == Framing::kLength && sent > length) co_return "body longer than its length";
    if (framing == Framing::kChunked) {
      char head[24];
      int len = std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
      std::array<boost::asio::const_buffer, 3> parts;
      parts[0] = boost::asio::buffer(head, static_cast<size_t>(len));
      parts[1] = boost::asio::buffer(piece);
      parts[2] = boost::asio::buffer("\r\n", 2);
      auto [ec, n] = co_await boost::asio::async_write(stream, parts, kTuple);
      if (ec) co_return ec.message();
    } else {
      auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(piece), kTuple);
      if (ec) co_return ec.message();
    }
  }
}

}  // namespace zolt::http::wire
