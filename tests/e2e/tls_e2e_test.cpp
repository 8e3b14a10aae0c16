// End-to-end: the real zolt binary terminating TLS on 127.0.0.N:443 (each
// test its own N) with certificates the test makes, and speaking TLS or
// plain HTTP to backends on the same address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "support/test_certs.h"

namespace zolt::e2e {
namespace {

// Runs the zolt binary behind a TLS client written directly on OpenSSL and checks certificate
// choice, protocol refusal, backend probing, backend verification and WebSocket tunnels. Each test
// builds a Stack, which owns a temporary directory, the certificates in it and the backend and
// zolt processes. Certificate files have to be written before the process that is told to use them
// starts. TLSExchange and TLSWebSocketEcho then act as the client, and the tests compare what
// those saw with the logs both processes leave in the directory. The Stack's destructor ends the
// processes and looks for sanitizer reports.
constexpr int kBack = 18081;

std::string Addr(int n) {
  return "127.0.0." + std::to_string(n);
}

// What a TLS client saw of one exchange.
struct TLSReply {
  // Stays false when bind or connect failed too, not just when the TLS handshake was refused.
  bool handshake = false;
  std::string commonName;  // of the certificate the server presented
  // Empty when the server selected no protocol.
  std::string alpn;
  Reply reply;
};

// Chooses the versions the client offers: the library's defaults, or TLS 1.0 and nothing newer.
enum class Offer { kModern, kOnlyTLS10 };

// Connects from the front address itself to ip:443, handshakes (sending sni
// unless empty; the certificate is looked at, not verified), sends request
// and reads until the server closes.
TLSReply TLSExchange(const std::string& ip, const std::string& sni, const std::string& request,
                     Offer offer = Offer::kModern) {
  TLSReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
  // Copied while the port is still 0, so local keeps port 0 and bind picks a free one; 443 goes to
  // the remote side alone.
  sockaddr_in remote = local;
  remote.sin_port = htons(443);
  // Bounds each wait for data, in the handshake as well as in the reply, so a silent server ends
  // the exchange instead of hanging the test.
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Binding before connecting fixes the source address, which the old-protocol test later looks
  // for in zolt's error log.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return out;
  }
  // A client context does not verify the peer by default, so certificates from the test's own CA
  // do not stop the handshake.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // OpenSSL's higher security levels rule TLS 1.0 out on the client itself. Level 0 lets the hello
  // go out, so that the refusal comes from zolt. Equal minimum and maximum versions then leave
  // nothing else to negotiate.
  if (offer == Offer::kOnlyTLS10) {
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  // ALPN wire format: each name follows a byte with its length, 2 for h2 and 8 for http/1.1. Since
  // h2 is offered first, a test that gets http/1.1 back sees the server's choice and not the
  // client's only offer.
  static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
  // The minus 1 drops the literal's terminating NUL, which would otherwise count as a zero-length
  // name and spoil the list.
  SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN - 1);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // SSL_free does not close a descriptor set this way, hence the explicit close at the end.
  SSL_set_fd(ssl.get(), fd);
  // With an empty sni the extension is left out altogether, which is how the case without a server
  // name is made.
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  if (SSL_connect(ssl.get()) == 1) {
    out.handshake = true;
    // The get0 call lends the certificate without adding a reference, so it must not be freed
    // here.
    if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      out.commonName = cn;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl.get(), &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    std::string raw;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      // A TLS close, a dropped connection, an error and the receive timeout all end the loop;
      // whatever arrived until then is parsed.
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    out.reply = Parse(raw);
  }
  ::close(fd);
  return out;
}

// "Connection: close" matters: TLSExchange reads until the server closes, and on a kept-alive
// connection it would sit out its receive timeout. The default target has a query so that tests
// can see it reach the backend intact.
std::string Get(const std::string& host, const std::string& target = "/p?q=1") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// A WebSocket handshake and one echoed message over TLS to ip:443, with the
// frames written by hand (a client frame is masked); the text that came
// back, or why none did.
std::string TLSWebSocketEcho(const std::string& ip, const std::string& host,
                             const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &remote.sin_addr);
  remote.sin_port = htons(443);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return "no connection";
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  // out carries either the echoed text or the stage that failed, so a caller's plain comparison
  // also prints the reason.
  std::string out = "no handshake";
  if (SSL_connect(ssl.get()) == 1) {
    const std::string hello = "GET /chat HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
    SSL_write(ssl.get(), hello.data(), static_cast<int>(hello.size()));
    std::string raw;
    char buf[4096];
    // The header may come in several reads, and the last of them may already hold bytes of the
    // first frame.
    while (raw.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    const size_t end = raw.find("\r\n\r\n");
    // An empty out means that a complete 101 header arrived and the frame exchange can go on.
    out = raw.rfind("HTTP/1.1 101 ", 0) == 0 && end != std::string::npos ? "" : "no 101: " + raw;
    if (out.empty()) {
      // Drops the header with its blank line (4 bytes) and keeps any frame bytes read along with
      // it.
      raw.erase(0, end + 4);
      // 0x81 is a final text frame. The second byte is the mask bit plus a 7-bit length, so text
      // must be shorter than 126 bytes: 126 and 127 announce longer length fields. The 8 bytes of
      // "over tls" give 0x88.
      std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
      const char mask[4] = {0x11, 0x22, 0x33, 0x44};
      frame.append(mask, 4);
      // Byte i is XORed with mask byte i mod 4; the server undoes it with the mask sent just
      // before.
      for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
      SSL_write(ssl.get(), frame.data(), static_cast<int>(frame.size()));
      // Waits for the two header bytes, then for the announced payload. Server frames are
      // unmasked, so an 8-byte echo is complete at 10 bytes with its text at offset 2.
      while (raw.size() < 2 || raw.size() < 2 + static_cast<size_t>(raw[1] & 0x7f)) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
      }
      // The cast gives both sides type char; where char is signed, a bare 0x81 would never equal
      // raw[0].
      out = raw.size() >= 2 && raw[0] == static_cast<char>(0x81)
                ? raw.substr(2, static_cast<size_t>(raw[1] & 0x7f))
                : "no echo";
    }
  }
  ::close(fd);
  return out;
}

// A test CA, and files under dir for certificates it (or nobody) signs.
struct Certs {
  // Comes first so that Certs{dir} sets it and leaves the key and CA to their initializers. caKey
  // has to stay ahead of ca, whose initializer uses it.
  std::string dir;
  platform::EVPKeyPtr caKey = testing::MakeKey();
  platform::X509Ptr ca =
      testing::MakeCert(caKey.get(), "zolt test CA", {}, nullptr, nullptr, -3600, 86400, true);

  // Makes a fresh key on each call and writes name.crt and name.key. cn is what TLSExchange
  // reports as commonName, while dns holds the names the certificate is valid for.
  void Write(const std::string& name, const std::string& cn, const std::vector<std::string>& dns,
             bool selfSigned = false) {
    auto key = testing::MakeKey();
    auto cert = selfSigned ? testing::MakeCert(key.get(), cn, dns)
                           : testing::MakeCert(key.get(), cn, dns, caKey.get(), ca.get());
    WriteFile(dir + "/" + name + ".crt", testing::CertPEM(cert.get()));
    WriteFile(dir + "/" + name + ".key", testing::KeyPEM(key.get()));
  }
  // Writes the CA certificate without its key, for use as a trust store.
  void WriteCA() { WriteFile(dir + "/ca.pem", testing::CertPEM(ca.get())); }
};

struct Stack {
  std::string dir = MakeTempDir();
  Certs certs{dir};
  std::unique_ptr<Process> backend;
  std::unique_ptr<Process> zolt;

  // Being in the destructor, these checks also run when an ASSERT leaves a test early. zolt is
  // released before its stderr is read, and the directory goes last because both processes have
  // their output files in it.
  ~Stack() {
    zolt.reset();
    std::string err = Stderr();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    backend.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string Stdout() const { return ReadFile(dir + "/stdout.txt"); }
  std::string Stderr() const { return ReadFile(dir + "/stderr.txt"); }
  std::string BackendLog() const { return ReadFile(dir + "/backend.txt"); }

  // The backend on ip:kBack, over TLS with the pair name when given.
  void StartBackend(const std::string& ip, const std::string& pair = "") {
    std::vector<std::string> argv{ZOLT_PYTHON, ZOLT_TLS_BACKEND_SCRIPT, ip, std::to_string(kBack)};
    if (!pair.empty()) {
      argv.push_back(dir + "/" + pair + ".crt");
      argv.push_back(dir + "/" + pair + ".key");
    }
    backend = std::make_unique<Process>(argv, dir, dir + "/backend-out.txt", dir + "/backend.txt");
    // A failed ASSERT returns from this method only; the calling test carries on and fails at its
    // later checks.
    ASSERT_TRUE(WaitForPort(ip, kBack, std::chrono::seconds(10))) << BackendLog();
  }

  // The config has to be on disk before the process starts. Returning only once each front accepts
  // connections lets tests connect at once.
  void StartZolt(const std::string& config, const std::vector<std::string>& fronts) {
    WriteFile(dir + "/zolt.yml", config);
    zolt = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir,
                                     dir + "/stdout.txt", dir + "/stderr.txt");
    for (const auto& ip : fronts) {
      ASSERT_TRUE(WaitForPort(ip, 443, std::chrono::seconds(10))) << Stdout() << Stderr();
    }
  }
};

std::string Route(const std::string& front, const std::string& back, const std::string& names) {
  return "  \"" + front + ":443->" + back + ":" + std::to_string(kBack) + "\": " + names + "\n";
}

// Two fronts share one backend and one set of certificates. The config mixes separators (comma,
// blanks, padding) and adds two unusable entries, to show that those are reported while the good
// pairs still load.
TEST(TLSFrontE2E, ListenersShareOneTableAndChooseByServerName) {
  Stack s;
  // File order decides the table's order: a.example comes first and is the
  // fallback for names that no certificate carries.
  s.certs.Write("a", "a.example", {"a.example"});
  s.certs.Write("wild", "*.shop.example", {"*.shop.example"});
  s.certs.Write("other", "other.example", {"other.example"});
  // Puts a's key over the one belonging to other.crt, so certificate and key no longer match and
  // the pair has to be rejected.
  std::filesystem::copy_file(s.dir + "/a.key", s.dir + "/other.key",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string front1 = Addr(41), front2 = Addr(42);
  s.StartBackend(front1);
  std::string routes = "Routes:\n" + Route(front1, front1, "a.example, api.shop.example") +
                       Route(front2, front1, "a.example, api.shop.example");
  s.StartZolt(routes +
                  "AutoCert: false\n"
                  "Certs:\n"
                  "  a.example: a.crt, a.key\n"
                  "  wild.shop.example: \" wild.crt   wild.key \"\n"
                  "  mismatch.example: other.crt,other.key\n"
                  "  single.example: a.crt\n",
              {front1, front2});

  std::string out = s.Stdout();
  // Each message is expected twice, once for each of the two listeners.
  EXPECT_EQ(CountOf(out,
                    "[SSL] Loaded  2 manually created certificate(s): "
                    "[a.example, wild.shop.example]"),
            2u)
      << out;
  EXPECT_EQ(CountOf(out, "Loading Key Pair Failed: "), 2u) << out;
  EXPECT_EQ(CountOf(out, "ERR: 1 certificates found. Must be pair."), 2u) << out;
  EXPECT_EQ(out.find("autocert/acme"), std::string::npos) << out;

  struct Case {
    std::string sni;
    std::string presented;
  };
  const Case cases[] = {
      {"a.example", "a.example"},
      {"api.shop.example", "*.shop.example"},
      {"API.Shop.Example.", "*.shop.example"},
      {"shop.example", "a.example"},      // the wildcard covers one label only
      {"a.b.shop.example", "a.example"},  // ... and exactly one
      {"other.example", "a.example"},     // its pair did not load
      {"", "a.example"},                  // no server name
  };
  for (const auto& front : {front1, front2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(front + " SNI " + c.sni);
      // The Host stays a.example while the server name varies, so only the certificate should
      // change and each request still gets its 200.
      TLSReply r = TLSExchange(front, c.sni, Get("a.example"));
      ASSERT_TRUE(r.handshake);
      EXPECT_EQ(r.commonName, c.presented);
      EXPECT_EQ(r.alpn, "http/1.1");
      ASSERT_TRUE(r.reply.ok);
      EXPECT_EQ(r.reply.status, 200);
      // Comparing the whole list also shows that the backend got exactly one Host header.
      EXPECT_EQ(EchoedHeader(r.reply.body, "Host"), std::vector<std::string>{"a.example"});
    }
  }
}

// No backend is started, because only the handshakes and zolt's log are checked.
TEST(TLSFrontE2E, OldProtocolClientFailsTheHandshake) {
  Stack s;
  s.certs.Write("a", "a.example", {"a.example"});
  const std::string front = Addr(43);
  s.StartZolt("Routes:\n" + Route(front, front, "a.example") +
                  "AutoCert: false\nCerts:\n  a.example: a.crt a.key\n",
              {front});
  TLSReply old = TLSExchange(front, "a.example", Get("a.example"), Offer::kOnlyTLS10);
  EXPECT_FALSE(old.handshake);
  // The refusal is logged, the listener keeps serving.
  TLSReply modern = TLSExchange(front, "a.example", Get("a.example"));
  EXPECT_TRUE(modern.handshake);
  std::string err = s.Stderr();
  // TLSExchange binds to the front address, so the logged client is that address too; its port
  // varies and is left out of the search.
  EXPECT_NE(err.find("http: TLS handshake error from " + front + ":"), std::string::npos) << err;
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos);
}

TEST(TLSFrontE2E, PlainBackendIsProbedOnceThenReachedOverHTTP) {
  Stack s;
  s.certs.Write("shop", "shop.example", {"shop.example", "www.shop.example"});
  const std::string front = Addr(44);
  s.StartBackend(front);
  s.StartZolt("Routes:\n" + Route(front, front, "shop.example, www.shop.example") +
                  "AutoCert: false\nCerts:\n  shop.example: shop.crt, shop.key\n",
              {front});
  struct Case {
    std::string host;
    size_t probesSoFar;  // per public host name and backend
  };
  // The counts are running totals over the backend's log: the first request for each name adds one
  // probe, and repeats add none, even after the other name was used. Hence 1, 1, 2, 2, 2.
  const Case cases[] = {{"shop.example", 1},
                        {"shop.example", 1},
                        {"www.shop.example", 2},
                        {"shop.example", 2},
                        {"www.shop.example", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TLSReply r = TLSExchange(front, c.host, Get(c.host));
    ASSERT_TRUE(r.handshake);
    ASSERT_TRUE(r.reply.ok);
    EXPECT_EQ(r.reply.status, 200);
    EXPECT_EQ(r.reply.body.rfind("GET /p?q=1\n", 0), 0u) << r.reply.body;
    EXPECT_EQ(CountOf(s.BackendLog(), "TLS HELLO"), c.probesSoFar) << s.BackendLog();
  }
}

TEST(TLSFrontE2E, TLSBackendIsVerifiedUnlessInsecure) {
  struct Case {
    // Last octet of the address, different for each case so that no two share a listener.
    int n;
    std::string certNames;  // the names the backend's certificate carries
    bool selfSigned;
    bool trustCA;  // the test CA is zolt's trust store
    bool insecure;
    int status;
  };
  // Cases 45 and 46 differ only in the insecure setting, and 47 and 49 only in whether the CA is
  // trusted. Case 48 has a trusted chain but the wrong name.
  const Case cases[] = {
      {45, "secure.example", true, false, false, 502},
      {46, "secure.example", true, false, true, 200},
      {47, "secure.example", false, true, false, 200},
      {48, "elsewhere.example", false, true, false, 502},  // does not name the public host
      {49, "secure.example", false, false, false, 502},    // unknown CA
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Stack s;
    s.certs.Write("front", "secure.example", {"secure.example"});
    s.certs.Write("back", c.certNames, {c.certNames}, c.selfSigned);
    s.certs.WriteCA();
    const std::string front = Addr(c.n);
    s.StartBackend(front, "back");
    // zolt takes its trust store from the environment it inherits.
    if (c.trustCA) ::setenv("SSL_CERT_FILE", (s.dir + "/ca.pem").c_str(), 1);
    // The child inherits the environment at its start, so the variable has to be set before this
    // call and can go after it. Left set, it would point later cases at a directory already
    // removed.
    s.StartZolt("Routes:\n" + Route(front, front, "secure.example") +
                    "AutoCert: false\nCerts:\n  secure.example: front.crt, front.key\n"
                    "InsecureSkipVerify: " +
                    (c.insecure ? "true" : "false") + "\n",
                {front});
    ::unsetenv("SSL_CERT_FILE");
    TLSReply r = TLSExchange(front, "secure.example", Get("secure.example"));
    // Holds for the 502 cases as well: the front presents its own pair, and verification fails
    // only on the way to the backend.
    ASSERT_TRUE(r.handshake);
    ASSERT_TRUE(r.reply.ok);
    EXPECT_EQ(r.reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.reply.body.rfind("GET /p?q=1\n", 0), 0u) << r.reply.body;
    } else {
      // The client gets a bare 502; the reason appears only in zolt's output.
      EXPECT_EQ(r.reply.body, "");
      EXPECT_NE(s.Stdout().find("BACKEND RESPONSE: tls: "), std::string::npos) << s.Stdout();
      EXPECT_NE(s.Stdout().find("-- https://secure.example/p?q=1"), std::string::npos);
    }
  }
}

// A WebSocket tunnel through a TLS front listener, to a backend that speaks
// plain HTTP and to one that speaks TLS (reached over TLS after the probe).
TEST(TLSFrontE2E, WebSocketTunnelsToPlainAndTLSBackends) {
  struct Case {
    int front;
    bool tlsBackend;
  };
  for (const Case c : {Case{61, false}, Case{62, true}}) {
    SCOPED_TRACE(c.tlsBackend ? "TLS backend" : "plain backend");
    Stack s;
    s.certs.Write("front", "chat.example", {"chat.example"});
    const std::string front = Addr(c.front);
    // Started by hand because this script takes two ports, here 18081 and 18082, which
    // StartBackend does not pass. Only the first is routed to and waited for.
    std::vector<std::string> argv{ZOLT_PYTHON, ZOLT_TUNNEL_BACKEND, front, std::to_string(kBack),
                                  std::to_string(kBack + 1)};
    // The backend reuses the front's pair. Its CA is not given to zolt as trusted, which is why
    // the config below turns verification off.
    if (c.tlsBackend) {
      argv.push_back(s.dir + "/front.crt");
      argv.push_back(s.dir + "/front.key");
    }
    s.backend =
        std::make_unique<Process>(argv, s.dir, s.dir + "/backend-out.txt", s.dir + "/backend.txt");
    ASSERT_TRUE(WaitForPort(front, kBack, std::chrono::seconds(10)));
    s.StartZolt("Routes:\n" + Route(front, front, "chat.example") +
                    "AutoCert: false\nInsecureSkipVerify: true\nCerts:\n  chat.example: front.crt, "
                    "front.key\n",
                {front});
    // On failure the returned text names the stage reached, such as "no handshake" or "no echo".
    EXPECT_EQ(TLSWebSocketEcho(front, "chat.example", "over tls"), "over tls");
  }
}

}  // namespace
}  // namespace zolt::e2e
