// End-to-end: the real zolt binary in front of a real backend on loopback.
// Every test uses its own loopback network 127.0.N.0 so tests can run in
// parallel: zolt listens on .1, the backend on .2, the client sends from .3.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "e2e_util.h"
#include "platform/gzip.h"

namespace zolt::e2e {
namespace {

constexpr int kFront = 18080;
constexpr int kOtherFront = 18090;
constexpr int kBack = 18081;

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

struct Stack {
  int n;
  std::string dir;
  std::unique_ptr<Process> backend;
  std::unique_ptr<Process> zolt;

  ~Stack() {
    zolt.reset();
    // In a sanitizer build, a report from zolt fails the test that caused it.
    std::string err = Stderr();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string front() const { return Net(n, 1); }
  std::string client() const { return Net(n, 3); }
  std::string Stdout() const { return ReadFile(dir + "/stdout.txt"); }
  std::string Stderr() const { return ReadFile(dir + "/stderr.txt"); }
  std::string BackendLog() const { return ReadFile(dir + "/backend.txt"); }

  Reply Send(const std::string& request, int port = kFront, const std::string& source = "") const {
    return Exchange(front(), port, request, source.empty() ? client() : source);
  }
};

// The default configuration of a test: two front addresses on the test's
// network, both served by the test's backend.
std::string BaseConfig(int n, const std::string& extra = "") {
  return "Routes:\n"
         "  \"" +
         Net(n, 1) + ":" + std::to_string(kFront) + "->" + Net(n, 2) + ":" + std::to_string(kBack) +
         "\": shop.example, www.shop.example\n"
         "  \"" +
         Net(n, 1) + ":" + std::to_string(kOtherFront) + "->" + Net(n, 2) + ":" +
         std::to_string(kBack) +
         "\": other.example\n"
         "IP:\n"
         "  Blacklist: [" +
         Net(n, 9) + ", 10.1.2.3]\n" + extra;
}

std::unique_ptr<Stack> Start(int n, const std::string& config, bool withBackend = true,
                             int waitPort = kFront) {
  auto s = std::make_unique<Stack>();
  s->n = n;
  s->dir = MakeTempDir();
  WriteFile(s->dir + "/zolt.yml", config);
  if (withBackend) {
    s->backend =
        std::make_unique<Process>(std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT,
                                                           Net(n, 2), std::to_string(kBack)},
                                  s->dir, s->dir + "/backend-out.txt", s->dir + "/backend.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 2), kBack, std::chrono::seconds(10)));
  }
  s->zolt = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, s->dir,
                                      s->dir + "/stdout.txt", s->dir + "/stderr.txt");
  EXPECT_TRUE(WaitForPort(Net(n, 1), waitPort, std::chrono::seconds(10)));
  return s;
}

std::string Get(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

const char* const k404Page =
    "<!DOCTYPE html>\n<html>\n\t<body>\n\t404 - Not Found\n\t</body>\n</html>\n";

void ExpectPageHeaders(const Reply& r) {
  EXPECT_EQ(r.Get("Content-Type"), "text/html;charset=utf-8");
  EXPECT_EQ(r.Get("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(r.Get("Pragma"), "no-cache");
  EXPECT_EQ(r.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(r.Get("X-Zolt"), "01111010011011110110110001110100");
  EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size()));
}

void ExpectBlockingPage(const Reply& r) {
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  ExpectPageHeaders(r);
  const std::string head =
      "<!DOCTYPE html>\n<html>\n\t<body>\n\t<!-- ERR: SPL-C ERROR - including corrupted data. "
      "system32\\eed_ec.dll corrupted --><h4>Your request was terminated.</h4><p><code>X-ID: ";
  const std::string tail = "</code></p>\n\t</body>\n</html>\n";
  ASSERT_EQ(r.body.rfind(head, 0), 0u) << r.body;
  ASSERT_GE(r.body.size(), head.size() + tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
  std::string number = r.body.substr(head.size(), r.body.size() - head.size() - tail.size());
  ASSERT_FALSE(number.empty());
  EXPECT_LE(number.size(), 9u);
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << number;
  EXPECT_TRUE(number == "0" || number[0] != '0') << number;
}

TEST(ProxyE2E, RoutesByHostNameOnItsOwnFrontAddress) {
  auto s = Start(11, BaseConfig(11));
  ASSERT_TRUE(WaitForPort(s->front(), kOtherFront, std::chrono::seconds(5)));
  struct Case {
    std::string host;
    int port;
    int status;
    std::string backendHost;  // what the backend sees; empty for the 404 page
  };
  const Case cases[] = {
      {"Shop.Example:8080", kFront, 200, "shop.example"},
      {"www.shop.example", kFront, 200, "www.shop.example"},
      {"other.example", kOtherFront, 200, "other.example"},
      {"other.example", kFront, 404, ""},  // routed, but only on the other front address
      {"unknown.example:80", kFront, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " on port " + std::to_string(c.port));
    Reply r = s->Send(Get("/p?q=1", c.host), c.port);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(EchoedHeader(r.body, "Host"), std::vector<std::string>{c.backendHost});
      EXPECT_EQ(r.body.rfind("GET /p?q=1\n", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, k404Page);
      ExpectPageHeaders(r);
    }
  }
  std::string out = s->Stdout();
  EXPECT_NE(out.find("-- ATTACK on DOMAIN by DOMAIN=[other.example] +20p -- other.example"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ATTACK on DOMAIN by DOMAIN=[unknown.example] +20p -- unknown.example"),
            std::string::npos)
      << out;
  // Refused requests never reach the backend: three forwarded requests.
  EXPECT_EQ(CountOf(s->BackendLog(), "\"GET /p?q=1 HTTP/1.1\" 200"), 3u) << s->BackendLog();
}

// Waits until text shows up count times in zolt's standard output.
bool WaitForOutput(const Stack& s, const std::string& text, size_t count,
                   std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (CountOf(s.Stdout(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ProxyE2E, ForwardingHeaders) {
  auto s = Start(12, BaseConfig(12));
  const std::string me = s->client();
  struct Case {
    std::string sent;  // extra request header lines
    std::vector<std::string> xff;
    std::vector<std::string> realIp;
    std::string clientIp;
    std::string logLine;
  };
  const Case cases[] = {
      {"", {me}, {me, me}, me, "[" + me + "; " + me + "] GET  /fwd"},
      // A loopback peer is a trusted proxy by default: the rightmost
      // address it does not trust is the client.
      {"X-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n",
       {"1.2.3.4, 5.6.7.8, " + me},
       {"5.6.7.8", "5.6.7.8"},
       "5.6.7.8",
       "[5.6.7.8; " + me + "] GET  /fwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Reply r = s->Send(Get("/fwd", "shop.example", c.sent));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(EchoedHeader(r.body, "X-Forwarded-For"), c.xff);
    EXPECT_EQ(EchoedHeader(r.body, "X-Real-Ip"), c.realIp);
    EXPECT_EQ(EchoedHeader(r.body, "X-Client-Ip"), std::vector<std::string>{c.clientIp});
    EXPECT_EQ(EchoedHeader(r.body, "X-Proxy-Active"), std::vector<std::string>{"1"});
    // No User-Agent was sent, and none is made up.
    EXPECT_TRUE(EchoedHeader(r.body, "User-Agent").empty()) << r.body;
    // The request's line is written by the log channel's own thread.
    EXPECT_TRUE(WaitForOutput(*s, c.logLine, 1)) << s->Stdout();
  }

  // Hop-by-hop headers, also those named in "Connection", stay with the proxy.
  Reply hop = s->Send(
      "GET /hop HTTP/1.1\r\nHost: shop.example\r\nConnection: close, X-Secret\r\n"
      "X-Secret: 1\r\nKeep-Alive: 5\r\nUpgrade: h2c\r\nProxy-Authorization: x\r\n"
      "X-Kept: yes\r\n\r\n");
  ASSERT_EQ(hop.status, 200);
  for (const char* gone : {"X-Secret", "Keep-Alive", "Upgrade", "Proxy-Authorization"}) {
    EXPECT_TRUE(EchoedHeader(hop.body, gone).empty()) << gone << "\n" << hop.body;
  }
  EXPECT_EQ(EchoedHeader(hop.body, "X-Kept"), std::vector<std::string>{"yes"});

  // A User-Agent with forbidden characters is reported as suspect and
  // forwarded unchanged; one with ":" "," "+" is not reported.
  const std::string odd = "Mozilla|5.0";
  const std::string plain = "Mozilla/5.0 (X11; Linux x86_64) Gecko:1,2+3";
  for (const auto& ua : {odd, plain}) {
    Reply r = s->Send(Get("/ua", "shop.example", "User-Agent: " + ua + "\r\n"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(EchoedHeader(r.body, "User-Agent"), std::vector<std::string>{ua});
  }
  std::string out = s->Stdout();
  EXPECT_NE(out.find("User-Agent forbidden characters: " + odd), std::string::npos) << out;
  EXPECT_EQ(out.find("User-Agent forbidden characters: " + plain), std::string::npos) << out;
}

TEST(ProxyE2E, ResponseHeadersAreRewritten) {
  auto s = Start(13, BaseConfig(13));
  Reply r = s->Send(Get("/server-headers", "shop.example"));
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("Server"));
  EXPECT_FALSE(r.Has("X-Powered-By"));
  EXPECT_EQ(r.All("X-Zolt"), std::vector<std::string>{"01111010011011110110110001110100"});
  EXPECT_EQ(r.All("X-Frame-Options"), std::vector<std::string>{"DENY"});  // the backend's own
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Get("Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(r.Has("Strict-Transport-Security"));
  bool canonical = false;
  for (const auto& [name, value] : r.headers) {
    if (name == "X-Xss-Protection" && value == "1; mode=block") canonical = true;
  }
  EXPECT_TRUE(canonical);
}

TEST(ProxyE2E, BlacklistedClientGetsTheBlockingPage) {
  auto s = Start(14, BaseConfig(14));
  struct Case {
    std::string source;
    std::string extra;
    std::string banned;
  };
  const Case cases[] = {
      {Net(14, 9), "", Net(14, 9)},
      {Net(14, 3), "X-Forwarded-For: 10.1.2.3\r\n", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banned);
    Reply r = s->Send(Get("/secret", "shop.example", c.extra), kFront, c.source);
    ExpectBlockingPage(r);
    EXPECT_NE(s->Stdout().find("by IP=[banned " + c.banned + "] +100p -- " + c.banned),
              std::string::npos)
        << s->Stdout();
  }
  EXPECT_EQ(s->BackendLog().find("/secret"), std::string::npos);
  // The autocert trigger gets the same page, also for an unknown host.
  ExpectBlockingPage(s->Send(Get("/", "nowhere.example", "X-AutoCert: Trigger\r\n")));
}

TEST(ProxyE2E, BackendFailuresGive502) {
  // Routes to a backend address and a backend name where nothing listens,
  // next to a live one.
  std::string config = "Routes:\n  \"" + Net(15, 1) + ":18080->" + Net(15, 2) +
                       ":18081\": shop.example\n  \"" + Net(15, 1) + ":18095->" + Net(15, 7) +
                       ":18081\": dead.example\n  \"" + Net(15, 1) +
                       ":18096->localhost:18197\": dead.example\n";
  auto s = Start(15, config);
  ASSERT_TRUE(WaitForPort(s->front(), 18095, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitForPort(s->front(), 18096, std::chrono::seconds(5)));

  for (int port : {18095, 18096}) {
    Reply dead = s->Send(Get("/x", "dead.example"), port);
    ASSERT_TRUE(dead.ok);
    EXPECT_EQ(dead.status, 502);
    EXPECT_TRUE(dead.body.empty());
  }

  auto started = std::chrono::steady_clock::now();
  Reply slow = s->Send(Get("/slow", "shop.example"));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slow.ok);
  EXPECT_EQ(slow.status, 502);
  EXPECT_TRUE(slow.body.empty());
  // The response-header limit (5 s) cuts the wait, not the backend's 6 s.
  EXPECT_LT(waited, std::chrono::milliseconds(5900));

  std::string out = s->Stdout();
  EXPECT_NE(out.find("BACKEND RESPONSE: dial tcp " + Net(15, 7) + ":18081"), std::string::npos)
      << out;
  EXPECT_NE(out.find("BACKEND RESPONSE: dial tcp localhost:18197: connect: "), std::string::npos)
      << out;
  EXPECT_EQ(CountOf(out, "-- http://dead.example/x"), 2u) << out;
  EXPECT_NE(out.find("-- http://shop.example/slow"), std::string::npos) << out;
  EXPECT_EQ(CountOf(s->Stderr(), "http: proxy error: "), 3u) << s->Stderr();
}

TEST(ProxyE2E, RedirectsToHttpsWhenEnforced) {
  // A TLS front address with a TLS domain keeps AlwaysHTTPS on.
  std::string config = "Routes:\n  \"" + Net(16, 1) + ":18080->" + Net(16, 2) +
                       ":18081\": secure.example\n  \"" + Net(16, 1) + ":443->" + Net(16, 2) +
                       ":18081\": secure.example\nAlwaysHTTPS: true\nAutoCert: false\n";
  auto s = Start(16, config, false);
  struct Case {
    std::string host;
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"secure.example:8080", "/a/b?c=1", "https://secure.example:8080/a/b?c=1"},
      {"elsewhere.example", "/", "https://elsewhere.example/"},
  };
  for (const auto& c : cases) {
    Reply r = s->Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Get("Location"), c.location);
    EXPECT_EQ(r.Get("Connection"), "close");
  }
}

TEST(ProxyE2E, UncleanPathsAreRedirected) {
  auto s = Start(17, BaseConfig(17));
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"//a/../b", "/b"},
      {"/x//y/./z/?k=v&k=w", "/x/y/z/?k=v&k=w"},
      {"/../../etc/passwd", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    Reply r = s->Send(Get(c.target, "shop.example"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Get("Location"), c.location);
  }
  EXPECT_EQ(s->BackendLog().find("passwd"), std::string::npos);
}

TEST(ProxyE2E, OversizedAndMalformedRequests) {
  auto s = Start(18, BaseConfig(18) + "HeaderSizeMB: 1\n");
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"header block of 1,100,000 bytes",
       "GET / HTTP/1.1\r\nHost: shop.example\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       431},
      {"header block just under the limit",
       "GET / HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\nX-Big: " +
           std::string(990000, 'a') + "\r\n\r\n",
       200},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost shop.example\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: shop.example\r\nContent-Length: 3\r\nContent-Length: "
       "4\r\n\r\nabcd",
       400},
  };
  for (const auto& c : cases) {
    Reply r = s->Send(c.request);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  // Still serving.
  EXPECT_EQ(s->Send(Get("/", "shop.example")).status, 200);
}

TEST(ProxyE2E, StalledClientIsCutWithoutHoldingUpOthers) {
  auto s = Start(19, BaseConfig(19));
  std::string stalledRaw;
  auto started = std::chrono::steady_clock::now();
  std::thread stalled([&] {
    stalledRaw = ExchangeRaw(s->front(), kFront, "GET / HTTP/1.1\r\nHost: shop", s->client(),
                             std::chrono::seconds(20));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Served while the other connection stalls.
  Reply r = s->Send(Get("/", "shop.example"));
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  stalled.join();
  auto cut = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(stalledRaw.empty()) << stalledRaw;
  EXPECT_GE(cut, std::chrono::milliseconds(4500));
  EXPECT_LT(cut, std::chrono::seconds(15));
}

TEST(ProxyE2E, BodiesStreamBothWays) {
  auto s = Start(20, BaseConfig(20));
  // A chunked request body reaches the backend whole.
  std::string chunked =
      "POST /up HTTP/1.1\r\nHost: shop.example\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  Reply up = s->Send(chunked);
  ASSERT_EQ(up.status, 200);
  EXPECT_EQ(EchoedHeader(up.body, "Body-Bytes"), std::vector<std::string>{"11"});

  // Without Accept-Encoding the proxy asks for gzip and unpacks it; with it
  // the client gets what the backend sent.
  Reply unpacked = s->Send(Get("/gzip", "shop.example"));
  ASSERT_EQ(unpacked.status, 200);
  EXPECT_FALSE(unpacked.Has("Content-Encoding"));
  EXPECT_EQ(unpacked.body.rfind("GET /gzip\n", 0), 0u) << unpacked.body;
  EXPECT_EQ(EchoedHeader(unpacked.body, "Accept-Encoding"), std::vector<std::string>{"gzip"});
  // An empty Accept-Encoding counts as none: replaced, not doubled.
  Reply emptied = s->Send(Get("/gzip", "shop.example", "Accept-Encoding: \r\n"));
  ASSERT_EQ(emptied.status, 200);
  EXPECT_FALSE(emptied.Has("Content-Encoding"));
  EXPECT_EQ(EchoedHeader(emptied.body, "Accept-Encoding"), std::vector<std::string>{"gzip"});

  Reply packed = s->Send(Get("/gzip", "shop.example", "Accept-Encoding: gzip\r\n"));
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");

  // A ranged request is passed on as it is: no gzip is asked for.
  Reply ranged = s->Send(Get("/gzip", "shop.example", "Range: bytes=0-\r\n"));
  EXPECT_TRUE(EchoedHeader(ranged.body, "Accept-Encoding").empty()) << ranged.body;

  // Several requests on one kept-alive connection.
  std::string two =
      "GET /one HTTP/1.1\r\nHost: shop.example\r\n\r\n"
      "GET /two HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n";
  std::string raw = ExchangeRaw(s->front(), kFront, two, s->client(), std::chrono::seconds(10));
  EXPECT_EQ(CountOf(raw, "HTTP/1.1 200 OK"), 2u) << raw;
  EXPECT_NE(raw.find("GET /two"), std::string::npos);
}

TEST(ProxyE2E, StatisticsPrintedOnceForAPeriodWithAnAttack) {
  auto s = Start(21, BaseConfig(21));
  ASSERT_EQ(s->Send(Get("/", "shop.example")).status, 200);
  ASSERT_EQ(s->Send(Get("/", "unknown.example")).status, 404);
  // The attack's period ends within 5 s; the next period is quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));
  std::string out = s->Stdout();
  EXPECT_EQ(CountOf(out, "Total attacks: 1 \n"), 1u) << out;
  EXPECT_EQ(CountOf(out, "Total requests: 2 \n"), 1u) << out;
  EXPECT_EQ(CountOf(out, "Total attacks:"), 1u) << out;
  EXPECT_NE(out.find("\t# Attack vectors\n\t" + std::string(80, '=') + "\n\t    1: DOMAIN\n"),
            std::string::npos)
      << out;
}

TEST(ProxyE2E, AListenerThatCannotOpenItsPortDoesNotStopTheOthers) {
  std::string config = "Routes:\n  \"" + Net(22, 1) + ":18080->" + Net(22, 2) +
                       ":18081\": shop.example\n  \"" + Net(22, 1) + ":notaport->" + Net(22, 2) +
                       ":18081\": shop.example\n";
  auto s = Start(22, config);
  EXPECT_EQ(s->Send(Get("/", "shop.example")).status, 200);
  // The failing listener logs from its own task; give it a moment.
  const std::string line = "ERR: Can't start listening. listen tcp " + Net(22, 1) + ":notaport";
  for (int i = 0; i < 100 && s->Stdout().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(s->Stdout().find(line), std::string::npos) << s->Stdout();
}

TEST(ProxyE2E, ResponseBodiesAreRewritten) {
  auto s = Start(71, BaseConfig(71));
  const std::string host = "shop.example:18080";

  // A fatal leak: status and headers, no byte of the body.
  Reply leak = s->Send(Get("/page/leak", host));
  ASSERT_TRUE(leak.ok);
  EXPECT_EQ(leak.status, 200);
  EXPECT_EQ(leak.body, "");
  EXPECT_EQ(leak.Get("Content-Length"), "0");
  EXPECT_EQ(leak.Get("X-Zolt"), "01111010011011110110110001110100");

  Reply banner = s->Send(Get("/page/banner", host));
  EXPECT_EQ(banner.body, "<address> </address>");
  // CSRF protection is off: no cookie, no Vary from it.
  EXPECT_FALSE(banner.Has("Set-Cookie"));
  EXPECT_FALSE(banner.Has("Vary"));
  EXPECT_EQ(banner.Get("Content-Length"), std::to_string(banner.body.size()));

  // A chunked backend answer goes out with its length.
  Reply chunked = s->Send(Get("/page/chunked-banner", host));
  EXPECT_EQ(chunked.body, "<address> </address>");
  EXPECT_EQ(chunked.Get("Content-Length"), std::to_string(chunked.body.size()));
  EXPECT_FALSE(chunked.Has("Transfer-Encoding"));

  // Static assets and ranged downloads keep their bodies.
  for (const char* path : {"/page/banner.js", "/page/banner.CSS", "/page/download"}) {
    Reply kept = s->Send(Get(path, host));
    EXPECT_NE(kept.body.find("Apache/2.4.29 (Ubuntu)"), std::string::npos) << path;
  }

  Reply link = s->Send(Get("/page/backend-link", host));
  EXPECT_EQ(link.body, "see http://shop.example/x");
  EXPECT_EQ(link.Get("Location"), "http://shop.example/next");

  Reply head =
      s->Send("HEAD /page/banner HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "0");

  // Packed bodies: unpacked, rewritten, packed again with their new length.
  Reply packed = s->Send(Get("/page/gzip-forms", host, "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(packed.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.Get("Content-Length"), std::to_string(packed.body.size()));
  platform::GunzipFailure failure;
  auto plain = platform::Gunzip(packed.body, 1 << 20, &failure);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "<form a></form><form b></FORM><form c></form>");
  Reply broken = s->Send(Get("/page/broken-gzip", host, "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "");
  EXPECT_EQ(broken.Get("Content-Length"), "0");

  std::string out = s->Stdout();
  EXPECT_NE(out.find("Striped response body from [Apache/\\d+\\.\\d+(\\.\\d+|) \\(\\w+\\) "
                     "Server at ([a-zA-Z0-9-\\.\\:]+) Port \\d+] samples"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Striped host:port BODY leaking shop.example"), std::string::npos);
  EXPECT_NE(out.find("Striped host:port HEADER leaking shop.example"), std::string::npos);
}

// Pages that the backend sends packed although the client asked for no
// coding: the proxy unpacks them for the client, rewritten like any page,
// and a stream that is not well-formed fails where it always has.
TEST(ProxyE2E, PackedPagesUnpackedForTheClient) {
  auto s = Start(23, BaseConfig(23));
  const std::string host = "shop.example";
  struct Case {
    const char* path;
    bool ok;
    const char* body;
  } cases[] = {
      {"/page/gzip-forms", true, "<form a></form><form b></FORM><form c></form>"},
      {"/page/gzip-members", true, "<form a></form>!"},
      {"/page/gzip-padded", false, "BACKEND RESPONSE: Read body: gzip: incorrect header check"},
      {"/page/broken-gzip", false, "BACKEND RESPONSE: Read body: gzip: unknown header flags set"},
      {"/page/gzip-cut", false, "BACKEND RESPONSE: Read body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    Reply r = s->Send(Get(c.path, host));
    if (c.ok) {
      ASSERT_EQ(r.status, 200) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_FALSE(r.Has("Content-Encoding")) << c.path;
      EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size())) << c.path;
    } else {
      // Nothing of the page: the connection ends before a response.
      EXPECT_FALSE(r.ok) << c.path;
      for (int i = 0; i < 100 && s->Stdout().find(c.body) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_NE(s->Stdout().find(c.body), std::string::npos) << c.path << ": " << s->Stdout();
    }
  }

  // Unpacked beyond the bound: the page streams on unpacked, not rewritten.
  Reply big = s->Send(Get("/page/gzip-big", host), kFront);
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.body.size(), (33u << 20) + 12);
  EXPECT_EQ(big.body.substr(big.body.size() - 12), " MySQL Error");
  EXPECT_NE(s->Stdout().find("NOTE: response body over 32 MB passed on without rewriting"),
            std::string::npos);
}

TEST(ProxyE2E, BodiesOverTheRewritingBoundStreamOnUnchanged) {
  auto s = Start(72, BaseConfig(72));
  Reply big = s->Send(Get("/page/big", "shop.example"), kFront);
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.body.size(), (33u << 20) + 12);
  EXPECT_EQ(big.Get("Content-Length"), std::to_string(big.body.size()));
  EXPECT_NE(s->Stdout().find("NOTE: response body over 32 MB passed on without rewriting"),
            std::string::npos);
}

TEST(ProxyE2E, CSRFProtection) {
  auto s = Start(73, BaseConfig(73, "CSRFSecret: on\n"));
  const std::string host = "shop.example:18080";

  Reply page = s->Send(Get("/page/forms", host));
  ASSERT_TRUE(page.ok);
  std::string setCookie = page.Get("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("zolt-CSRF=", 0), 0u) << setCookie;
  // A plain listener: no "Secure", which a browser would drop over HTTP.
  EXPECT_EQ(setCookie.substr(setCookie.find(';')), "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(page.Get("Vary"), "Cookie");
  const std::string fieldHead = "<input type=\"hidden\" name=\"zolt-CSRF\" value=\"";
  EXPECT_EQ(CountOf(page.body, fieldHead), 2u) << page.body;
  EXPECT_NE(page.body.find("<form b></FORM>"), std::string::npos);  // upper case: no field
  size_t at = page.body.find(fieldHead) + fieldHead.size();
  std::string token = page.body.substr(at, page.body.find('"', at) - at);
  std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';')) + "\r\n";

  auto post = [&](const std::string& extra, const std::string& body) {
    return s->Send("POST /submit HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Content-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  // No token, a token without its cookie, a wrong token: refused, empty 200.
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  for (const auto& [extra, body] : std::vector<std::pair<std::string, std::string>>{
           {form, "a=1"},
           {"X-zolt-CSRF: " + token + "\r\n", ""},
           {cookie + "X-zolt-CSRF: AAAA" + token.substr(4) + "\r\n", ""},
       }) {
    Reply r = post(extra, body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Has("X-Zolt"));
  }
  EXPECT_EQ(CountOf(s->BackendLog(), "POST /submit"), 0u);
  EXPECT_EQ(CountOf(ReadFile(s->dir + "/attacks.log"), "ATTACK on CSRF by CSRF=[bad csrf] +10p"),
            3u)
      << ReadFile(s->dir + "/attacks.log");

  // The token in the header, or in the form field, with the cookie: passed.
  Reply viaHeader = post(cookie + "X-zolt-CSRF: " + token + "\r\n", "");
  EXPECT_NE(viaHeader.body.find("POST /submit"), std::string::npos) << viaHeader.body;
  std::string escaped;
  for (char c : token)
    escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  Reply viaForm = post(cookie + form, "a=1&zolt-CSRF=" + escaped);
  EXPECT_NE(viaForm.body.find("POST /submit"), std::string::npos) << viaForm.body;
  EXPECT_FALSE(viaForm.Has("Set-Cookie"));  // the cookie was valid

  // A multipart form with the token in a field: the middleware and the
  // upload check both read the same body.
  const std::string body =
      "--B0\r\nContent-Disposition: form-data; name=\"zolt-CSRF\"\r\n\r\n" + token +
      "\r\n--B0\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--B0--\r\n";
  Reply multipart =
      post(cookie + "X-Echo-Body: 1\r\nContent-Type: multipart/form-data; boundary=B0\r\n", body);
  EXPECT_NE(multipart.body.find("POST /submit"), std::string::npos) << multipart.body;
  EXPECT_NE(multipart.body.find("hello"), std::string::npos) << multipart.body;
}

// Rewrites the configuration with a modification time seconds ahead, so the
// watcher sees it as newer however fast the test runs.
void SaveConfig(const Stack& s, const std::string& text, int ahead) {
  WriteFile(s.dir + "/zolt.yml", text);
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += ahead;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, (s.dir + "/zolt.yml").c_str(), times, 0), 0);
}

TEST(ProxyE2E, LiveReload) {
  auto s = Start(74, BaseConfig(74));
  const std::string changed = "-- Config file [ " + s->dir + "/zolt.yml ] changed";
  const std::string host = "shop.example:18080";
  ASSERT_EQ(s->Send(Get("/", host)).status, 200);

  // The blacklist follows the file at once; a new route waits for a restart.
  std::string next = BaseConfig(74);
  next.insert(next.find("IP:\n"),
              "  \"" + Net(74, 1) + ":18080->" + Net(74, 2) + ":18081\": new.example\n");
  next.replace(next.find(Net(74, 9)), Net(74, 9).size(), Net(74, 3));
  SaveConfig(*s, next, 5);
  ASSERT_TRUE(WaitForOutput(*s, changed, 1)) << s->Stdout();
  ExpectBlockingPage(s->Send(Get("/", host)));
  EXPECT_EQ(s->Send(Get("/", "new.example:18080"), kFront, Net(74, 4)).status, 404);
  EXPECT_EQ(CountOf(s->Stdout(), "  v2.3.5"), 2u);  // the report again

  // A broken file keeps the record in force and is tried at every tick.
  SaveConfig(*s, "Routes: [\n", 10);
  ASSERT_TRUE(WaitForOutput(*s, "ERR: CONFIG: ", 2)) << s->Stdout();
  ExpectBlockingPage(s->Send(Get("/", host)));

  // A deleted file changes nothing; put back, it loads again.
  std::remove((s->dir + "/zolt.yml").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t errors = CountOf(s->Stdout(), "ERR: CONFIG: ");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(CountOf(s->Stdout(), "ERR: CONFIG: "), errors);
  EXPECT_EQ(CountOf(s->Stdout(), changed), 1u);
  SaveConfig(*s, BaseConfig(74), 15);
  ASSERT_TRUE(WaitForOutput(*s, changed, 2)) << s->Stdout();
  EXPECT_EQ(s->Send(Get("/", host)).status, 200);

  // A method allowed a moment ago is refused right after the save.
  SaveConfig(*s, BaseConfig(74, "Methods: [POST, HEAD]\n"), 20);
  ASSERT_TRUE(WaitForOutput(*s, changed, 3)) << s->Stdout();
  ExpectBlockingPage(s->Send(Get("/", host)));
  EXPECT_NE(ReadFile(s->dir + "/attacks.log").find("METHOD"), std::string::npos);
}

}  // namespace
}  // namespace zolt::e2e
