/*
 * Parses a PROXY protocol header, text or binary, and takes exactly its bytes off a new
 * connection's socket. ParseProxyHeader picks the version from the first byte and hands over to
 * parseV1 or parseV2, which keep no state and start from the header's first byte on each call.
 * ReadProxyHeader peeks at the socket, parses what it took before plus what it peeked, then
 * consumes only the header's part, and repeats this until the header is complete or an error or
 * the deadline ends the attempt.
 */
#include "http/proxy_protocol.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/strings.h"

namespace zolt::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// The longest version 1 line, its CRLF included.
constexpr size_t kV1MaxBytes = 107;
// The length is given because the text holds a NUL: without it the view would end after 4 of the
// 12 bytes.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr size_t kV2FixedBytes = 16;

ProxyHeaderParse invalid(std::string error) {
  ProxyHeaderParse p;
  p.outcome = ProxyHeaderParse::kInvalid;
  p.error = std::move(error);
  return p;
}

ProxyHeaderParse incomplete() {
  ProxyHeaderParse p;
  p.outcome = ProxyHeaderParse::kIncomplete;
  return p;
}

ProxyHeaderParse complete(size_t length, std::optional<tcp::endpoint> source) {
  ProxyHeaderParse p;
  p.outcome = ProxyHeaderParse::kComplete;
  p.length = length;
  p.header.source = std::move(source);
  return p;
}

// At most five digits are taken, so the sum cannot pass 99999 and needs no overflow check; "65536"
// gets through the loop and fails the range check after it.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", or "PROXY UNKNOWN"
// with anything up to the CRLF.
ProxyHeaderParse parseV1(std::string_view data) {
  size_t end = data.find("\r\n");
  if (end == std::string_view::npos) {
    if (data.size() >= kV1MaxBytes) return invalid("PROXY protocol line longer than 107 bytes");
    // A CR or LF alone can never become the line's end.
    if (data.find_first_of("\r\n") != std::string_view::npos && data.back() != '\r') {
      return invalid("PROXY protocol line with a stray line break");
    }
    return incomplete();
  }
  if (end + 2 > kV1MaxBytes) return invalid("PROXY protocol line longer than 107 bytes");
  if (data.substr(0, end).find_first_of("\r\n") != std::string_view::npos) {
    return invalid("PROXY protocol line with a stray line break");
  }
  // The caller has matched the prefix, which holds no CR, so end is at least 6 and the subtraction
  // cannot wrap.
  std::string_view line = data.substr(kV1Prefix.size(), end - kV1Prefix.size());
  auto fields = platform::Split(line, " ");
  if (!fields.empty() && fields[0] == "UNKNOWN") return complete(end + 2, std::nullopt);
  if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6")) {
    return invalid("PROXY protocol line is not \"TCP4\", \"TCP6\" or \"UNKNOWN\" with its four "
                   "fields");
  }
  boost::system::error_code ec;
  asio::ip::address source;
  if (fields[0] == "TCP4") {
    source = asio::ip::make_address_v4(std::string(fields[1]), ec);
  } else if (fields[1].find('%') == std::string_view::npos) {
    source = asio::ip::make_address_v6(std::string(fields[1]), ec);
  } else {
    // make_address_v6 would accept a scope id, as in "fe80::1%eth0", but that names an interface
    // of the sending machine and means nothing here.
    ec = asio::error::invalid_argument;
  }
  if (ec) return invalid("PROXY protocol line with a bad source address");
  auto port = parsePort(fields[3]);
  if (!port || !parsePort(fields[4])) return invalid("PROXY protocol line with a bad port");
  boost::system::error_code destErr;
  (void)asio::ip::make_address(std::string(fields[2]), destErr);
  if (destErr) return invalid("PROXY protocol line with a bad destination address");
  return complete(end + 2, tcp::endpoint(source, *port));
}

ProxyHeaderParse parseV2(std::string_view data) {
  if (data.size() < kV2FixedBytes) return incomplete();
  auto byte = [&data](size_t i) { return static_cast<uint8_t>(data[i]); };
  if ((byte(12) >> 4) != 2) return invalid("PROXY protocol version 2 header of another version");
  const uint8_t command = byte(12) & 0x0F;
  if (command > 1) return invalid("PROXY protocol version 2 header with an unknown command");
  const uint8_t family = byte(13);
  // Bytes 14 and 15 are big-endian and count what follows the 16 fixed bytes: 0x00 0x0C gives 12,
  // a header of 28 bytes. Anything behind the addresses is within this length, so it is consumed
  // and ignored.
  const size_t length = kV2FixedBytes + (static_cast<size_t>(byte(14)) << 8 | byte(15));
  if (data.size() < length) return incomplete();
  // LOCAL: the balancer's own connection (a health check).
  if (command == 0) return complete(length, std::nullopt);
  const size_t body = length - kV2FixedBytes;
  auto port = [&byte](size_t i) { return static_cast<uint16_t>(byte(i) << 8 | byte(i + 1)); };
  if (family == 0x11) {  // TCP over IPv4
    // Two 4-byte addresses and two 2-byte ports make 12 bytes, the source first in each pair, so
    // the source port is at offset 8. The check keeps the reads below inside the header.
    if (body < 12) return invalid("PROXY protocol version 2 header too short for IPv4");
    asio::ip::address_v4::bytes_type a;
    for (size_t i = 0; i < 4; ++i) a[i] = byte(kV2FixedBytes + i);
    return complete(length, tcp::endpoint(asio::ip::address_v4(a), port(kV2FixedBytes + 8)));
  }
  if (family == 0x21) {  // TCP over IPv6
    // The same layout with 16-byte addresses: at least 36 bytes, the source port at offset 32.
    if (body < 36) return invalid("PROXY protocol version 2 header too short for IPv6");
    asio::ip::address_v6::bytes_type a;
    for (size_t i = 0; i < 16; ++i) a[i] = byte(kV2FixedBytes + i);
    return complete(length, tcp::endpoint(asio::ip::address_v6(a), port(kV2FixedBytes + 32)));
  }
  // Unspecified, UDP or Unix sockets: nothing to say about a TCP client.
  return complete(length, std::nullopt);
}

}  // namespace

// Compares only as many bytes as have come, so "PRO" is incomplete while "POST" is already
// invalid. The first byte is enough to choose the version, since the binary signature begins with
// a CR.
ProxyHeaderParse ParseProxyHeader(std::string_view data) {
  if (data.empty()) return incomplete();
  if (data[0] == 'P') {
    size_t n = std::min(data.size(), kV1Prefix.size());
    if (data.substr(0, n) != kV1Prefix.substr(0, n)) return invalid("no PROXY protocol header");
    if (data.size() < kV1Prefix.size()) return incomplete();
    return parseV1(data);
  }
  size_t n = std::min(data.size(), kV2Signature.size());
  if (data.substr(0, n) != kV2Signature.substr(0, n)) return invalid("no PROXY protocol header");
  return parseV2(data);
}

asio::awaitable<platform::Result<ProxyHeader>> ReadProxyHeader(tcp::socket& socket,
                                                               std::chrono::milliseconds limit) {
  // One deadline for the whole header: bytes that trickle in do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = socket.native_handle();
  asio::steady_timer timer(socket.get_executor());
  // What has been taken off the socket: all of it is header. What follows
  // the header stays in the socket, since it is only ever peeked at.
  std::string taken;
  std::array<char, 512> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return platform::Fail("connection closed before its PROXY protocol header");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return platform::Fail(std::string("PROXY protocol header: ") + std::strerror(errno));
      }
      // The timer ends the wait at the deadline. Both run on this
      // connection's one thread: once the wait is over the timer's handler,
      // if it still comes, finds the wait inactive and leaves the socket be.
      struct Wait {
        bool active = true;
        bool timedOut = false;
      };
      // Shared with the timer's handler, which may still be queued when this coroutine has moved
      // on or ended.
      auto wait = std::make_shared<Wait>();
      timer.expires_at(deadline);
      timer.async_wait([wait, &socket](const boost::system::error_code& ec) {
        if (ec || !wait->active) return;
        wait->timedOut = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
      });
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      wait->active = false;
      timer.cancel();
      // Asked before ec, because the handler's cancel makes the wait fail with operation_aborted,
      // which would hide the real reason.
      if (wait->timedOut) {
        co_return platform::Fail("no PROXY protocol header within " +
                                 std::to_string(limit.count()) + "ms");
      }
      if (ec) co_return platform::Fail("PROXY protocol header: " + ec.message());
      continue;
    }
    const size_t peeked = static_cast<size_t>(n);
    std::string seen = taken;
    seen.append(buf.data(), peeked);
    ProxyHeaderParse p = ParseProxyHeader(seen);
    if (p.outcome == ProxyHeaderParse::kInvalid) co_return platform::Fail(p.error);
    // Bytes of the header among those peeked: all of them while it goes
    // on beyond them.
    size_t take = peeked;
    // With a header of 45 bytes, nothing taken and 300 peeked, take is 45 and 255 bytes stay. With
    // one of 600 bytes, a first round that peeks 512 takes them all, and the second takes at most
    // 88.
    if (p.outcome == ProxyHeaderParse::kComplete && p.length - taken.size() <= peeked) {
      take = p.length - taken.size();
    }
    // Bytes of an unfinished header are consumed too: left in the socket they would keep it
    // readable, so the wait would return at once, and a header longer than buf would never be seen
    // whole.
    ssize_t got = ::recv(fd, buf.data(), take, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      co_return platform::Fail(std::string("PROXY protocol header: ") + std::strerror(errno));
    }
    taken.append(buf.data(), static_cast<size_t>(got));
    // A short read leaves taken below p.length, and another round fetches the rest.
    if (p.outcome == ProxyHeaderParse::kComplete && taken.size() == p.length) co_return p.header;
  }
}

}  // namespace zolt::http
