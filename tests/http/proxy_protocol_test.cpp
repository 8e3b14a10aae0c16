#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/proxy_protocol.h"

namespace zolt::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family byte and the address block.
std::string V2(uint8_t command, uint8_t family, const std::string& block) {
  std::string h = kV2Sig;
  h += static_cast<char>(command);
  h += static_cast<char>(family);
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xFF);
  return h + block;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

const std::string kV4Block = Bytes({203, 0, 113, 7, 10, 0, 0, 1, 0xC3, 0x50, 0x01, 0xBB});
std::string V6Block() {
  std::string b(16, '\0');
  b[0] = '\x20', b[1] = '\x01', b[2] = '\x0d', b[3] = '\xb8', b[15] = '\x09';
  return b + std::string(16, '\0') + Bytes({0x04, 0xD2, 0x01, 0xBB});
}

std::string Source(const ProxyHeaderParse& p) {
  if (!p.header.source) return "-";
  const auto& ep = *p.header.source;
  return ep.address().to_string() + " " + std::to_string(ep.port());
}

TEST(ProxyHeader, ParsesBothVersionsAndRefusesWhatIsNotOne) {
  using P = ProxyHeaderParse;
  struct Case {
    std::string data;
    P::Outcome outcome;
    std::string source;  // "address port", "-" for the peer itself
    size_t length = 0;
  } cases[] = {
      {"PROXY TCP4 203.0.113.7 10.0.0.1 50000 443\r\nGET /", P::kComplete, "203.0.113.7 50000", 43},
      {"PROXY TCP6 2001:db8::9 ::1 1234 443\r\n", P::kComplete, "2001:db8::9 1234", 37},
      {"PROXY UNKNOWN\r\n", P::kComplete, "-", 15},
      {"PROXY UNKNOWN ff 11 1 2\r\n\x16\x03", P::kComplete, "-", 25},
      // Beginnings of a header that may still come whole.
      {"", P::kIncomplete, "-"},
      {"PRO", P::kIncomplete, "-"},
      {"PROXY TCP4 203.0.113.7 10.0", P::kIncomplete, "-"},
      {"PROXY TCP4 203.0.113.7 10.0.0.1 50000 443\r", P::kIncomplete, "-"},
      {kV2Sig.substr(0, 5), P::kIncomplete, "-"},
      {V2(0x21, 0x11, kV4Block).substr(0, 20), P::kIncomplete, "-"},
      // Not a header, or a broken one.
      {"GET / HTTP/1.1\r\n", P::kInvalid, "-"},
      {"\x16\x03\x01\x02\x00", P::kInvalid, "-"},
      {"PROXY\r\n", P::kInvalid, "-"},
      {"PROXY TCP4 203.0.113.7 10.0.0.1 50000\r\n", P::kInvalid, "-"},
      {"PROXY TCP4 2001:db8::9 10.0.0.1 50000 443\r\n", P::kInvalid, "-"},
      {"PROXY TCP6 203.0.113.7 ::1 50000 443\r\n", P::kInvalid, "-"},
      {"PROXY TCP4 203.0.113.7 10.0.0.1 70000 443\r\n", P::kInvalid, "-"},
      {"PROXY TCP4 203.0.113.7 10.0.0.1 5x 443\r\n", P::kInvalid, "-"},
      {"PROXY TCP4 203.0.113.7 nowhere 1 443\r\n", P::kInvalid, "-"},
      {"PROXY TCP4 203.0.113.7\n10.0.0.1 1 443\r\n", P::kInvalid, "-"},
      {"PROXY UNKNOWN x\ry\r\n", P::kInvalid, "-"},
      {"PROXY UNKNOWN " + std::string(100, 'x'), P::kInvalid, "-"},
      // Version 2: TCP over IPv4 and IPv6 (with a TLV after the addresses),
      // LOCAL (a health check), an unspecified family, and broken ones.
      {V2(0x21, 0x11, kV4Block) + "GET", P::kComplete, "203.0.113.7 50000", 28},
      {V2(0x21, 0x21, V6Block() + Bytes({0x04, 0x00, 0x01, 0x00})), P::kComplete,
       "2001:db8::9 1234", 16 + 40},
      {V2(0x20, 0x00, ""), P::kComplete, "-", 16},
      {V2(0x20, 0x11, kV4Block), P::kComplete, "-", 28},
      {V2(0x21, 0x00, ""), P::kComplete, "-", 16},
      {V2(0x21, 0x31, std::string(216, '\0')), P::kComplete, "-", 232},
      {V2(0x11, 0x11, kV4Block), P::kInvalid, "-"},
      {V2(0x22, 0x11, kV4Block), P::kInvalid, "-"},
      {V2(0x21, 0x11, kV4Block.substr(0, 8)), P::kInvalid, "-"},
      {V2(0x21, 0x21, kV4Block), P::kInvalid, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    ProxyHeaderParse p = ParseProxyHeader(c.data);
    EXPECT_EQ(p.outcome, c.outcome) << p.error;
    if (c.outcome != P::kComplete) continue;
    EXPECT_EQ(p.length, c.length);
    EXPECT_EQ(Source(p), c.source);
  }
}

// A connected pair on one io_context: the near end reads the header, the
// far end is the balancer.
struct Pair {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket near{io}, far{io};
  Pair() {
    far.connect(acceptor.local_endpoint());
    acceptor.accept(near);
  }
  // Runs ReadProxyHeader on near to its end.
  platform::Result<ProxyHeader> Read(std::chrono::milliseconds limit) {
    std::optional<platform::Result<ProxyHeader>> got;
    asio::co_spawn(io, ReadProxyHeader(near, limit),
                   [&got](std::exception_ptr, platform::Result<ProxyHeader> r) { got = std::move(r); });
    io.run();
    io.restart();
    return std::move(*got);
  }
  // What near can read after the header, up to n bytes.
  std::string Rest(size_t n) {
    std::string rest(n, '\0');
    boost::system::error_code ec;
    size_t got = asio::read(near, asio::buffer(rest), ec);
    rest.resize(got);
    return rest;
  }
};

TEST(ProxyHeader, ReadTakesTheHeaderAndNotAByteMore) {
  // Whole, with the client's first bytes in the same segment.
  for (const std::string& header :
       {std::string("PROXY TCP4 203.0.113.7 10.0.0.1 50000 443\r\n"), V2(0x21, 0x11, kV4Block)}) {
    Pair p;
    asio::write(p.far, asio::buffer(header + "\x16\x03\x01 hello"));
    p.far.shutdown(tcp::socket::shutdown_send);
    auto h = p.Read(1s);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(h->source);
    EXPECT_EQ(h->source->address().to_string(), "203.0.113.7");
    EXPECT_EQ(p.Rest(64), "\x16\x03\x01 hello");
  }

  // In pieces, a byte at a time at first, with a large TLV block (more
  // than one look at the socket can hold).
  Pair p;
  std::string header = V2(0x21, 0x11, kV4Block + Bytes({0x20, 0x07, 0xD0}) + std::string(2000, 'x'));
  std::thread sender([&] {
    for (size_t i = 0; i < 20; ++i) {
      asio::write(p.far, asio::buffer(header.substr(i, 1)));
      std::this_thread::sleep_for(2ms);
    }
    asio::write(p.far, asio::buffer(header.substr(20) + "GET / HTTP/1.1\r\n"));
  });
  auto h = p.Read(5s);
  sender.join();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->source->port(), 50000);
  EXPECT_EQ(p.Rest(16), "GET / HTTP/1.1\r\n");
}

TEST(ProxyHeader, ReadFailsOnSilenceEndAndGarbage) {
  {
    Pair p;  // says nothing
    auto h = p.Read(100ms);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "no PROXY protocol header within 100ms");
  }
  {
    Pair p;  // half a header, then nothing
    asio::write(p.far, asio::buffer(std::string("PROXY TCP4 1.2.3.4")));
    auto h = p.Read(100ms);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "no PROXY protocol header within 100ms");
  }
  {
    Pair p;  // half a header, then the end
    asio::write(p.far, asio::buffer(std::string("PROXY TCP4 1.2.3.4")));
    p.far.shutdown(tcp::socket::shutdown_send);
    auto h = p.Read(1s);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "connection closed before its PROXY protocol header");
  }
  {
    Pair p;  // a client that speaks HTTP straight away
    asio::write(p.far, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    auto h = p.Read(1s);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "no PROXY protocol header");
  }
}

}  // namespace
}  // namespace zolt::http
