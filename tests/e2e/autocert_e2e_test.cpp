// End-to-end: the real zolt binary with automatic certificates against
// Pebble, a test ACME certificate authority started here on ports of its
// own, with a mock DNS that sends every name to zolt's plain listener. zolt
// obtains a certificate at start-up over "http-01", serves it on its TLS
// listener, keeps it in "./certs", and serves it from there after a
// restart without the CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "autocert/ossl.h"
#include "e2e_util.h"
#include "support/test_certs.h"

namespace zolt::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kPebble[] = "/usr/bin/pebble";
constexpr char kChallSrv[] = "/usr/bin/pebble-challtestsrv";
// Ports of this test only.
constexpr int kAcmePort = 14391, kMgmtPort = 15391, kTlsAlpnPort = 5391;
constexpr int kDnsPort = 8391, kDnsMgmtPort = 8392;
const std::string kFront = "127.0.0.51";  // TLS listener on :443
const std::string kPlain = "127.0.81.1";  // plain listener, where validation arrives
constexpr int kPlainPort = 5392;
const std::string kName = "shop.autocert.test";

struct TLSReply {
  std::string der;  // the certificate presented; "" when the handshake failed
  Reply reply;
};

// Handshakes with kFront:443 for sni and, when request is not empty, sends
// it and reads the answer until the server closes.
TLSReply TLSExchange(const std::string& sni, const std::string& request = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, kFront.c_str(), &local.sin_addr);
  sockaddr_in remote = local;
  remote.sin_port = htons(443);
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  TLSReply out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
    if (SSL_connect(ssl.get()) == 1) {
      if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
        out.der = autocert::CertificateDER(peer);
      }
      if (!request.empty()) {
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
        std::string raw;
        char buf[4096];
        for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) raw.append(buf, n);
        out.reply = Parse(raw);
      }
      SSL_shutdown(ssl.get());
    }
  }
  ::close(fd);
  return out;
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + kName + "\r\nConnection: close\r\n\r\n";
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Polls out() until it holds text.
bool WaitForText(const std::function<std::string()>& out, const std::string& text,
                 std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class AutoCertE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not a skip: the package is part of scripts/install-deps.sh.
    ASSERT_EQ(::access(kPebble, X_OK), 0) << "pebble is not installed";
    ASSERT_EQ(::access(kChallSrv, X_OK), 0) << "pebble-challtestsrv is not installed";
  }
  void TearDown() override {
    zolt.reset();
    pebble.reset();
    dns.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Pebble's HTTPS certificate, signed by a CA that only "ACMETrustPEM"
  // names, and Pebble with its mock DNS.
  void StartPebble() {
    auto caKey = testing::MakeKey();
    auto ca = testing::MakeCert(caKey.get(), "pebble https test CA", {}, nullptr, nullptr, -3600,
                                86400, true);
    auto key = testing::MakeKey();
    auto cert = testing::MakeCert(key.get(), "localhost", {"localhost"}, caKey.get(), ca.get(),
                                  -3600, 86400);
    WriteFile(dir + "/acme-ca.pem", testing::CertPEM(ca.get()));
    WriteFile(dir + "/pebble.pem", testing::CertPEM(cert.get()));
    WriteFile(dir + "/pebble.key", testing::KeyPEM(key.get()));
    WriteFile(dir + "/pebble.json",
              "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(kAcmePort) +
                  "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(kMgmtPort) +
                  "\",\"certificate\":\"" + dir + "/pebble.pem\",\"privateKey\":\"" + dir +
                  "/pebble.key\",\"httpPort\":" + std::to_string(kPlainPort) +
                  ",\"tlsPort\":" + std::to_string(kTlsAlpnPort) +
                  ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}");
    dns = std::make_unique<Process>(
        std::vector<std::string>{kChallSrv, "-dns01", "127.0.0.1:" + std::to_string(kDnsPort),
                                 "-management", "127.0.0.1:" + std::to_string(kDnsMgmtPort),
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-defaultIPv4",
                                 kPlain, "-defaultIPv6", ""},
        dir, dir + "/dns.log", dir + "/dns.log");
    ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
    ::setenv("PEBBLE_WFE_NONCEREJECT", "0", 1);
    ::setenv("PEBBLE_AUTHZREUSE", "0", 1);
    pebble = std::make_unique<Process>(
        std::vector<std::string>{kPebble, "-config", dir + "/pebble.json", "-dnsserver",
                                 "127.0.0.1:" + std::to_string(kDnsPort), "-strict=false"},
        dir, dir + "/pebble.log", dir + "/pebble.log");
    ::unsetenv("PEBBLE_VA_NOSLEEP");
    ::unsetenv("PEBBLE_WFE_NONCEREJECT");
    ::unsetenv("PEBBLE_AUTHZREUSE");
    ASSERT_TRUE(WaitForPort("127.0.0.1", kDnsPort, 20s)) << ReadFile(dir + "/dns.log");
    ASSERT_TRUE(WaitForPort("127.0.0.1", kAcmePort, 30s)) << ReadFile(dir + "/pebble.log");
  }

  void StartZolt(const std::string& out) {
    WriteFile(dir + "/zolt.yml",
              "Routes:\n"
              "  \"" +
                  kFront + ":443->" + kFront + ":18091\": " + kName +
                  "\n"
                  "  \"" +
                  kPlain + ":" + std::to_string(kPlainPort) + "->" + kFront + ":18091\": " + kName +
                  "\n"
                  "AutoCert: true\n"
                  "ACMEDirectory: https://localhost:" +
                  std::to_string(kAcmePort) +
                  "/dir\n"
                  "ACMETrustPEM: " +
                  dir + "/acme-ca.pem\n");
    ::setenv("ZOLT_AUTOCERT_WATCH_MS", "3000", 1);
    zolt = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir, dir + "/" + out,
                                     dir + "/" + out + ".err");
    ::unsetenv("ZOLT_AUTOCERT_WATCH_MS");
    ASSERT_TRUE(WaitForPort(kFront, 443, 60s))
        << ReadFile(dir + "/" + out) << ReadFile(dir + "/pebble.log");
  }

  std::string dir = MakeTempDir();
  std::unique_ptr<Process> dns, pebble, zolt;
};

TEST_F(AutoCertE2E, ObtainsAtStartServesAndAfterARestartUsesTheCache) {
  StartPebble();
  StartZolt("run1.txt");
  auto out = [this] { return ReadFile(dir + "/run1.txt"); };
  ASSERT_NE(out().find("[SSL] Loaded  1 autocert/acme certificate(s): [" + kName + "]"),
            std::string::npos)
      << out() << ReadFile(dir + "/pebble.log");

  std::string der = TLSExchange(kName).der;
  ASSERT_FALSE(der.empty());
  auto leaf = autocert::ParseCertificateDER(der);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(X509_check_host(leaf->get(), kName.c_str(), kName.size(), 0, nullptr), 1);
  char issuer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_issuer_name(leaf->get()), NID_commonName, issuer,
                            sizeof issuer);
  EXPECT_EQ(std::string(issuer).rfind("Pebble Intermediate CA", 0), 0u) << issuer;
  // Outside the watcher's runs the table answers.
  EXPECT_TRUE(WaitForText(out, "Use cached certificate for " + kName, 5s)) << out();

  // Kept for the owner only.
  EXPECT_EQ(Mode(dir + "/certs"), 0700u);
  EXPECT_EQ(Mode(dir + "/certs/" + kName), 0600u);
  EXPECT_EQ(Mode(dir + "/certs/acme_account.key"), 0600u);

  // Both listeners answer a challenge path themselves; the plain one also
  // while it sends everything else to HTTPS. A path with more below the
  // token is not a challenge and goes to the backend (none runs: 502).
  struct Case {
    bool tls;
    std::string target;
    int status;
  } cases[] = {
      {false, "/.well-known/acme-challenge/unknown", 404},
      {true, "/.well-known/acme-challenge/unknown", 404},
      {false, "/elsewhere", 301},
      {true, "/.well-known/acme-challenge/a/b", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = c.tls ? TLSExchange(kName, Get(c.target)).reply
                    : Exchange(kPlain, kPlainPort, Get(c.target));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "acme/autocert: certificate cache miss\n");
    }
  }

  // The watcher's tick (3 s here) checks the one certificate: years left,
  // nothing else to say.
  EXPECT_TRUE(
      WaitForText(out, "[AutoCert] [Every 3s]  Validating 1 certificate(s). Renew if needed.", 15s))
      << out();
  EXPECT_EQ(out().find("[AutoCert] ERR"), std::string::npos) << out();
  EXPECT_EQ(out().find("WARNING"), std::string::npos) << out();

  // Without the CA, a restart serves the stored certificate.
  zolt.reset();
  pebble.reset();
  dns.reset();
  StartZolt("run2.txt");
  std::string again = ReadFile(dir + "/run2.txt");
  EXPECT_NE(again.find("[SSL] Loaded  1 autocert/acme certificate(s): [" + kName + "]"),
            std::string::npos)
      << again;
  EXPECT_EQ(again.find("validate, create/renew certificate"), std::string::npos) << again;
  EXPECT_EQ(TLSExchange(kName).der, der);
  for (const auto* f : {"/run1.txt.err", "/run2.txt.err"}) {
    std::string err = ReadFile(dir + f);
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zolt::e2e
