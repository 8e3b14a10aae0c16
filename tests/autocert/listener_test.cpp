#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "autocert/dir_cache.h"
#include "autocert/listener.h"
#include "autocert/manager.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using testing::CacheEntry;
using testing::TempDir;
using testing::TestCA;

struct ClientResult {
  bool ok = false;
  std::string peerDER;
  std::string alpn;
};

// A TLS client on loopback with server name sni, offering h2 and http/1.1.
ClientResult handshake(uint16_t port, const std::string& sni, X509* trust) {
  ClientResult r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), trust);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char protos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, protos, sizeof protos);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, sni.c_str());
  SSL_set1_host(ssl, sni.c_str());
  if (SSL_connect(ssl) == 1) {
    r.ok = true;
    X509* peer = SSL_get1_peer_certificate(ssl);
    r.peerDER = CertificateDER(peer);
    X509_free(peer);
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &p, &len);
    r.alpn.assign(reinterpret_cast<const char*>(p), len);
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return r;
}

TEST(Listener, HandshakesGetTheManagersCertificates) {
  TestCA ca;
  TempDir tmp;
  auto cache = std::make_shared<DirCache>(tmp.path());
  EVPKeyPtr key = std::move(*GenerateECDSAP256());
  X509Ptr leaf = ca.Issue(key.get(), {{"a.example"}, ""});
  ASSERT_TRUE(cache->Put(Context::Background(), "a.example",
                         CacheEntry(key.get(), {leaf.get(), ca.cert()})));
  Manager m;
  m.Prompt = AcceptTOS;
  m.Cache = cache;

  Listener ln(&m, "127.0.0.1", 0);
  std::string addr = ln.Addr();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(10)));

  struct Case {
    std::string sni;
    bool ok;
  } cases[] = {{"a.example", true}, {"unknown", false}};
  for (const auto& c : cases) {
    platform::Status serverSide;
    std::string protocol;
    int keepAlive = 0;
    std::thread server([&] {
      auto conn = ln.Accept();
      ASSERT_TRUE(conn) << conn.error().message();
      socklen_t len = sizeof keepAlive;
      ::getsockopt((*conn)->fd(), SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
      serverSide = (*conn)->Handshake();
      if (serverSide) protocol = (*conn)->Protocol();
    });
    ClientResult r = handshake(port, c.sni, ca.cert());
    server.join();
    EXPECT_EQ(r.ok, c.ok) << c.sni;
    EXPECT_EQ(static_cast<bool>(serverSide), c.ok) << c.sni;
    EXPECT_EQ(keepAlive, 1);
    if (c.ok) {
      EXPECT_EQ(r.peerDER, CertificateDER(leaf.get()));
      EXPECT_EQ(r.alpn, "h2");
      EXPECT_EQ(protocol, "h2");
    }
  }
  EXPECT_TRUE(ln.Close());
}

TEST(Listener, OpenFailureIsKept) {
  Manager m;
  Listener first(&m, "127.0.0.1", 0);
  std::string addr = first.Addr();
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  Listener second(&m, "127.0.0.1", port);
  EXPECT_EQ(second.Addr(), "0.0.0.0:443");
  auto accepted = second.Accept();
  ASSERT_FALSE(accepted);
  EXPECT_NE(accepted.error().message().find("listen tcp"), std::string::npos);
  EXPECT_EQ(second.Close().error().message(), accepted.error().message());
  EXPECT_TRUE(first.Close());
}

TEST(Listener, CloseEndsAPendingAccept) {
  Manager m;
  Listener ln(&m, "127.0.0.1", 0);
  platform::Result<std::unique_ptr<TLSConn>> accepted = platform::Fail("not run");
  std::thread t([&] { accepted = ln.Accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ln.Close());
  t.join();
  EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace zolt::autocert
