#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "tls/load_certificates.h"

namespace zolt::tls {
namespace {

using testing::CertPEM;
using testing::KeyPEM;
using testing::LogCapture;
using testing::MakeCert;
using testing::MakeKey;
using testing::TempDir;

// A self-signed pair written to name.crt / name.key; returns its PEM texts.
void WritePair(const std::string& name, const std::string& cn, const std::vector<std::string>& dns,
               bool rsa = false, bool traditional = false) {
  auto key = MakeKey(rsa);
  auto cert = MakeCert(key.get(), cn, dns);
  std::ofstream(name + ".crt") << CertPEM(cert.get());
  std::ofstream(name + ".key") << KeyPEM(key.get(), traditional);
}

struct Handshake {
  bool ok = false;
  std::string peerCN;
  std::string alpn;
  std::string cipher;
  int version = 0;
};

// A client of cctx and a server of server, joined by memory buffers.
std::pair<platform::SSLPtr, platform::SSLPtr> MemoryPair(SSL_CTX* cctx, TLSConfig& server) {
  platform::SSLPtr c(SSL_new(cctx));
  platform::SSLPtr s(SSL_new(server.native()));
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c.get(), cb, cb);
  SSL_set_bio(s.get(), sb, sb);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  return {std::move(c), std::move(s)};
}

// Runs a client and a server handshake over memory buffers.
Handshake Connect(TLSConfig& server, const std::string& sni, int clientMax = 0,
                  const char* clientCiphers = nullptr, bool offerALPN = true) {
  platform::SSLCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  if (clientMax) {
    SSL_CTX_set_min_proto_version(cctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(cctx.get(), clientMax);
    SSL_CTX_set_security_level(cctx.get(), 0);
  }
  if (clientCiphers) SSL_CTX_set_cipher_list(cctx.get(), clientCiphers);
  auto [c, s] = MemoryPair(cctx.get(), server);
  if (!sni.empty()) SSL_set_tlsext_host_name(c.get(), sni.c_str());
  if (offerALPN) {
    static const unsigned char protos[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(c.get(), protos, sizeof(protos) - 1);
  }
  Handshake h;
  for (int i = 0; i < 20; ++i) {
    int rc = SSL_do_handshake(c.get());
    int rs = SSL_do_handshake(s.get());
    if (rc == 1 && rs == 1) {
      h.ok = true;
      break;
    }
    int ec = SSL_get_error(c.get(), rc), es = SSL_get_error(s.get(), rs);
    bool cWait = rc == 1 || ec == SSL_ERROR_WANT_READ || ec == SSL_ERROR_WANT_WRITE;
    bool sWait = rs == 1 || es == SSL_ERROR_WANT_READ || es == SSL_ERROR_WANT_WRITE;
    if (!cWait || !sWait) break;
  }
  ERR_clear_error();
  if (!h.ok) return h;
  X509* peer = SSL_get0_peer_certificate(c.get());
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
  h.peerCN = buf;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(c.get(), &proto, &len);
  h.alpn.assign(reinterpret_cast<const char*>(proto), len);
  h.cipher = SSL_get_cipher_name(c.get());
  h.version = SSL_version(c.get());
  return h;
}

Configuration WithCerts(std::initializer_list<std::pair<const char*, const char*>> certs) {
  Configuration c;
  for (const auto& [k, v] : certs) c.Certs.set(k, v);
  return c;
}

TEST(LoadCertificates, PairsSeparatorsAndErrors) {
  TempDir dir;
  LogCapture log;
  WritePair("site", "site.example", {"site.example"});
  WritePair("other", "other.example", {"other.example"}, /*rsa=*/true, /*traditional=*/true);
  WritePair("ec1", "ec1.example", {}, false, /*traditional=*/true);
  std::ofstream("bad.key") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto tls = TLSConfig::New();
  ASSERT_TRUE(tls);
  Configuration c = WithCerts({
      {"a.example", "site.crt,site.key"},
      {"b.example", "site.crt site.key"},
      {"c.example", "  site.crt , site.key "},
      {"d.example", "site.crt"},
      {"e.example", "x y z"},
      {"f.example", ""},
      {"g.example", "site.crt, other.key"},
      {"h.example", "missing.crt, site.key"},
      {"i.example", "other.crt, other.key"},
      {"j.example", "ec1.crt, ec1.key"},
      {"k.example", "site.crt, bad.key"},
  });
  auto loaded = LoadCertificates(c, **tls);
  EXPECT_EQ(loaded.size(), 5u);
  EXPECT_EQ(c.certs->localCertDomains(),
            (std::vector<std::string>{"a.example", "b.example", "c.example", "i.example",
                                      "j.example"}));
  EXPECT_EQ(log.Count("ERR: 1 certificates found. Must be pair."), 1);
  EXPECT_EQ(log.Count("ERR: 3 certificates found. Must be pair."), 1);
  EXPECT_EQ(log.Count("ERR: 0 certificates found. Must be pair."), 1);
  EXPECT_EQ(log.Count("Loading Key Pair Failed: tls: private key does not match public key"), 1);
  EXPECT_EQ(log.Count("Loading Key Pair Failed: open missing.crt"), 1);
  EXPECT_EQ(log.Count("Loading Key Pair Failed: tls: failed to parse private key"), 1);
  EXPECT_EQ((*tls)->Table()->certificates().size(), 5u);

  // An empty map empties the table.
  Configuration none;
  EXPECT_TRUE(LoadCertificates(none, **tls).empty());
  EXPECT_TRUE((*tls)->Table()->certificates().empty());
  EXPECT_TRUE(none.certs->localCertDomains().empty());
}

TEST(TLSConfig, ChoosesByNameIndexAndWildcards) {
  TempDir dir;
  LogCapture log;
  WritePair("first", "first.example", {"first.example"});
  WritePair("shop", "shop-cert", {"*.shop.example"});
  WritePair("named", "b.example", {"b.example"}, /*rsa=*/true);
  auto tls = TLSConfig::New();
  ASSERT_TRUE(tls);
  Configuration c = WithCerts({{"first.example", "first.crt, first.key"},
                               {"shop.example", "shop.crt shop.key"},
                               {"a.example", "named.crt,named.key"}});
  ASSERT_EQ(LoadCertificates(c, **tls).size(), 3u);

  struct Case {
    const char* sni;
    const char* cn;
  } cases[] = {
      {"api.shop.example", "shop-cert"},  {"API.Shop.Example.", "shop-cert"},
      {"shop.example", "first.example"},  {"a.b.shop.example", "first.example"},
      {"b.example", "b.example"},         {"a.example", "first.example"},
      {"", "first.example"},              {"unknown.example", "first.example"},
  };
  for (const auto& k : cases) {
    Handshake h = Connect(**tls, k.sni);
    ASSERT_TRUE(h.ok) << k.sni;
    EXPECT_EQ(h.peerCN, k.cn) << k.sni;
    EXPECT_EQ(h.alpn, "http/1.1") << k.sni;
  }
}

TEST(TLSConfig, ProtocolSettings) {
  TempDir dir;
  LogCapture log;
  WritePair("rsa", "rsa.example", {}, /*rsa=*/true);
  auto tls = TLSConfig::New();
  ASSERT_TRUE(tls);
  Configuration c = WithCerts({{"rsa.example", "rsa.crt rsa.key"}});
  LoadCertificates(c, **tls);

  // TLS 1.3 with its own suites; TLS 1.2 with the server's first choice.
  Handshake h13 = Connect(**tls, "rsa.example");
  ASSERT_TRUE(h13.ok);
  EXPECT_EQ(h13.version, TLS1_3_VERSION);
  Handshake h12 = Connect(**tls, "rsa.example", TLS1_2_VERSION,
                          "AES256-SHA:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256");
  ASSERT_TRUE(h12.ok);
  EXPECT_EQ(h12.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
  // TLS 1.0 and 1.1 are refused, as are suites outside the list.
  EXPECT_FALSE(Connect(**tls, "rsa.example", TLS1_VERSION).ok);
  EXPECT_FALSE(Connect(**tls, "rsa.example", TLS1_1_VERSION).ok);
  EXPECT_FALSE(Connect(**tls, "rsa.example", TLS1_2_VERSION, "AES128-SHA:DHE-RSA-AES128-SHA").ok);
  // A client without ALPN still connects.
  Handshake noALPN = Connect(**tls, "rsa.example", 0, nullptr, /*offerALPN=*/false);
  ASSERT_TRUE(noALPN.ok);
  EXPECT_EQ(noALPN.alpn, "");
}

// What a TLS 1.3 client learns of resumption from one handshake over
// memory buffers: the session tickets it received, the last of them, and
// whether it resumed the session it offered.
struct Resumption {
  int tickets = 0;
  platform::SSLSessionPtr session;
  bool resumed = false;
};

Resumption HandshakeResuming(TLSConfig& server, SSL_SESSION* offer) {
  platform::SSLCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_session_cache_mode(cctx.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  Resumption r;
  SSL_CTX_set_app_data(cctx.get(), &r);
  SSL_CTX_sess_set_new_cb(cctx.get(), [](SSL* ssl, SSL_SESSION* sess) {
    auto* got = static_cast<Resumption*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    ++got->tickets;
    got->session.reset(sess);
    return 1;  // the session is ours now
  });
  auto [c, s] = MemoryPair(cctx.get(), server);
  SSL_set_tlsext_host_name(c.get(), "rsa.example");
  if (offer) SSL_set_session(c.get(), offer);
  bool done = false;
  for (int i = 0; i < 20 && !done; ++i) {
    int rc = SSL_do_handshake(c.get());
    int rs = SSL_do_handshake(s.get());
    done = rc == 1 && rs == 1;
  }
  EXPECT_TRUE(done);
  // The tickets follow the handshake; a read takes them in.
  char byte;
  EXPECT_LE(SSL_read(c.get(), &byte, 1), 0);
  ERR_clear_error();
  r.resumed = SSL_session_reused(c.get()) == 1;
  // A client that leaves without its goodbye spends the session.
  SSL_shutdown(c.get());
  return r;
}

TEST(TLSConfig, OneSessionTicketThatResumes) {
  TempDir dir;
  LogCapture log;
  WritePair("rsa", "rsa.example", {});
  auto tls = TLSConfig::New();
  ASSERT_TRUE(tls);
  Configuration c = WithCerts({{"rsa.example", "rsa.crt rsa.key"}});
  LoadCertificates(c, **tls);

  // One ticket per full handshake, as a client needs for its next
  // connection: each ticket costs the server a session's encoding and
  // encryption.
  Resumption full = HandshakeResuming(**tls, nullptr);
  EXPECT_EQ(full.tickets, 1);
  EXPECT_FALSE(full.resumed);
  ASSERT_TRUE(full.session);
  Resumption again = HandshakeResuming(**tls, full.session.get());
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.tickets, 1);
}

TEST(TLSConfig, CallbackComesFirstAndEmptyTableFails) {
  TempDir dir;
  LogCapture log;
  WritePair("one", "one.example", {});
  WritePair("cb", "from-callback", {});
  auto tls = TLSConfig::New();
  ASSERT_TRUE(tls);
  EXPECT_FALSE(Connect(**tls, "x.example").ok);  // empty table

  auto cbCert = LoadX509KeyPair("cb.crt", "cb.key");
  ASSERT_TRUE(cbCert);
  int calls = 0;
  (*tls)->SetCertificateCallback([&](const HelloInfo& hello) {
    ++calls;
    CallbackResult r;
    if (hello.serverName == "cb.example") r.cert = *cbCert;
    if (hello.serverName == "err.example") r.error = platform::Error("refused");
    return r;
  });
  Configuration c = WithCerts({{"one.example", "one.crt one.key"}});
  LoadCertificates(c, **tls);
  EXPECT_EQ(Connect(**tls, "cb.example").peerCN, "from-callback");
  EXPECT_EQ(Connect(**tls, "other.example").peerCN, "one.example");
  EXPECT_FALSE(Connect(**tls, "err.example").ok);
  int before = calls;
  EXPECT_EQ(Connect(**tls, "").peerCN, "one.example");  // no name: the table decides
  EXPECT_EQ(calls, before);
}

}  // namespace
}  // namespace zolt::tls
