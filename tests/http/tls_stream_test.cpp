// TLSStream against a blocking OpenSSL client: what a write hands it
// arrives whole and in order, also when the socket fills; the pieces of a
// small write share one record; and the ends of a connection give the
// errors of Asio's ssl::stream, which the connection code tells apart (a
// peer's goodbye, a cut stream, a reset, a deadline).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "http/tls_stream.h"
#include "http/wire.h"
#include "support/test_certs.h"
#include "support/test_tls_config.h"
#include "tls/tls_config.h"

namespace zolt::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::shared_ptr<tls::TLSConfig> ServerConfig() {
  auto config = testing::OneCertificateConfig("a.example");
  EXPECT_TRUE(config);
  return config;
}

// A blocking TLS client; the plaintext sizes of the application-data
// records it receives are kept.
struct Client {
  int fd = -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  size_t pendingRecord = 0;
  std::vector<size_t> records;

  explicit Client(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL_CTX_set_msg_callback(ctx, &Client::Message);
    ssl = SSL_new(ctx);
    SSL_set_msg_callback_arg(ssl, this);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "a.example");
    EXPECT_EQ(SSL_connect(ssl), 1);
  }
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Received record headers give the length; the inner content type then
  // tells application data (23) from post-handshake messages.
  static void Message(int writeP, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    auto* c = static_cast<Client*>(arg);
    const auto* b = static_cast<const unsigned char*>(buf);
    if (writeP || !c) return;
    if (type == SSL3_RT_HEADER && len == 5) c->pendingRecord = (size_t{b[3]} << 8) | b[4];
    // The encrypted length less the tag and the inner type byte.
    if (type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 && b[0] == SSL3_RT_APPLICATION_DATA) {
      c->records.push_back(c->pendingRecord - 17);
    }
  }

  // Everything up to the server's close_notify.
  std::string ReadAll() {
    std::string got;
    char buf[65536];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

struct Server {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<tls::TLSConfig> config = ServerConfig();
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
  return s;
}

TEST(TLSStream, WritesArriveWholeAndSmallPiecesShareARecord) {
  Server srv;
  const std::string head = Pattern(120, 'A'), body = Pattern(300, 'a');
  const std::string small = Pattern(10, '0'), large = Pattern(40000, 'K');
  // More than the socket buffers hold while the client does not read:
  // the write must wait for room and go on where it stopped.
  const std::string huge = Pattern(12 << 20, 'h');
  boost::system::error_code handshake, first, second, third, goodbye;
  asio::co_spawn(
      srv.io,
      [&]() -> asio::awaitable<void> {
        tcp::socket accepted = co_await srv.acceptor.async_accept(asio::use_awaitable);
        TLSStream s(std::move(accepted), srv.config->native());
        s.ExpiresAfter(20s);
        handshake = co_await s.Handshake();
        if (handshake) co_return;
        std::array<asio::const_buffer, 2> response{asio::buffer(head), asio::buffer(body)};
        auto r1 = co_await wire::Write(s, response);
        first = std::get<0>(r1);
        std::array<asio::const_buffer, 3> mixed{asio::buffer(small), asio::buffer(large),
                                                asio::buffer(small)};
        auto r2 = co_await wire::Write(s, mixed);
        second = std::get<0>(r2);
        auto r3 = co_await wire::Write(s, asio::buffer(huge));
        third = std::get<0>(r3);
        goodbye = co_await s.Shutdown();
      },
      asio::detached);
  std::thread io([&] { srv.io.run(); });
  std::string got;
  std::vector<size_t> records;
  {
    Client c(srv.port());
    std::this_thread::sleep_for(300ms);
    got = c.ReadAll();
    records = c.records;
    SSL_shutdown(c.ssl);
  }
  io.join();
  EXPECT_FALSE(handshake) << handshake.message();
  EXPECT_FALSE(first) << first.message();
  EXPECT_FALSE(second) << second.message();
  EXPECT_FALSE(third) << third.message();
  EXPECT_FALSE(goodbye) << goodbye.message();
  EXPECT_TRUE(got == head + body + small + large + small + huge) << got.size();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), head.size() + body.size());
  for (size_t r : records) EXPECT_LE(r, 16384u);
}

TEST(TLSStream, TheEndsOfAConnectionAreAsioSslStreamErrors) {
  enum class Leave { kGoodbye, kCloseOnly, kReset, kSilent };
  struct Case {
    const char* name;
    std::string sent;  // before leaving
    Leave leave;
    boost::system::error_code want;
  };
  const Case cases[] = {
      {"says goodbye after a request", "GET / HTTP/1.1\r\n\r\n", Leave::kGoodbye,
       asio::error::eof},
      {"closes without a goodbye", "", Leave::kCloseOnly, asio::ssl::error::stream_truncated},
      {"resets the connection", "", Leave::kReset, asio::error::connection_reset},
      {"stays silent past the deadline", "", Leave::kSilent, boost::beast::error::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    std::string received;
    boost::system::error_code handshake, last;
    asio::co_spawn(
        srv.io,
        [&]() -> asio::awaitable<void> {
          tcp::socket accepted = co_await srv.acceptor.async_accept(asio::use_awaitable);
          TLSStream s(std::move(accepted), srv.config->native());
          s.ExpiresAfter(5s);
          handshake = co_await s.Handshake();
          if (handshake) co_return;
          s.ExpiresAfter(300ms);
          for (;;) {
            char buf[4096];
            auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
            received.append(buf, n);
            if (ec) {
              last = ec;
              co_return;
            }
          }
        },
        asio::detached);
    std::thread io([&] { srv.io.run(); });
    {
      Client client(srv.port());
      if (!c.sent.empty()) SSL_write(client.ssl, c.sent.data(), static_cast<int>(c.sent.size()));
      // The server is past its handshake (its session tickets sent) and
      // waits for a request.
      std::this_thread::sleep_for(100ms);
      switch (c.leave) {
        case Leave::kGoodbye:
          SSL_shutdown(client.ssl);
          ::shutdown(client.fd, SHUT_WR);
          break;
        case Leave::kCloseOnly:
          ::shutdown(client.fd, SHUT_WR);
          break;
        case Leave::kReset: {
          linger hard{1, 0};
          ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(client.fd);
          client.fd = -1;
          break;
        }
        case Leave::kSilent:
          break;
      }
      io.join();
    }
    EXPECT_FALSE(handshake) << handshake.message();
    EXPECT_EQ(received, c.sent);
    EXPECT_EQ(last, c.want) << last.message();
  }
}

}  // namespace
}  // namespace zolt::http
