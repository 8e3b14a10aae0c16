// End-to-end: who the client is behind trusted proxies, and CSRF tokens as a
// browser keeps them, over plain HTTP and across zolt processes. Each test
// has its own loopback networks (127.0.75.0 to 127.0.80.0, 127.0.150.0).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

constexpr int kFront = 18080;
constexpr int kBack = 18081;

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// The echo backend of a network, at .2.
struct Backend {
  std::string dir = MakeTempDir();
  std::unique_ptr<Process> process;
  explicit Backend(int n) {
    process = std::make_unique<Process>(
        std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, Net(n, 2), std::to_string(kBack)},
        dir, dir + "/out.txt", dir + "/log.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 2), kBack, std::chrono::seconds(10)));
  }
  ~Backend() {
    process.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string Log() const { return ReadFile(dir + "/log.txt"); }
};

// A zolt process listening on .1 of network n and forwarding shop.example
// to the backend at .2 of network back.
struct Zolt {
  int n;
  std::string dir = MakeTempDir();
  std::unique_ptr<Process> process;

  Zolt(int n, int back, const std::string& extra, bool wait = true) : n(n) {
    WriteFile(dir + "/zolt.yml", "Routes:\n  \"" + Net(n, 1) + ":" + std::to_string(kFront) + "->" +
                                     Net(back, 2) + ":" + std::to_string(kBack) +
                                     "\": shop.example\n" + extra);
    process = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir,
                                        dir + "/stdout.txt", dir + "/stderr.txt");
    if (wait) Wait();
  }
  ~Zolt() {
    process.reset();
    std::string err = ReadFile(dir + "/stderr.txt");
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void Wait() const { EXPECT_TRUE(WaitForPort(Net(n, 1), kFront, std::chrono::seconds(10))); }
  std::string Stdout() const { return ReadFile(dir + "/stdout.txt"); }
  // Standard output once it holds text, or after 5 s: request lines are
  // written by the channel's thread in batches a few milliseconds apart.
  std::string StdoutWith(const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string out = Stdout();
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out = Stdout();
    }
    return out;
  }
  Reply Send(const std::string& request, const std::string& source) const {
    return Exchange(Net(n, 1), kFront, request, source);
  }
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: shop.example\r\n" + extra +
         "Connection: close\r\n\r\n";
}

bool Blocked(const Reply& r) {
  return r.ok && r.body.find("Your request was terminated.") != std::string::npos;
}

// A peer outside TrustedProxies cannot name another client: its header
// reaches neither the blacklist decision nor the backend. A listed proxy can.
TEST(TrustedProxiesE2E, ASpoofedHeaderFromAnUntrustedPeerIsIgnored) {
  Backend backend(75);
  // 127.0.75.5 is the one proxy; every other loopback peer is a client.
  Zolt z(75, 75, "TrustedProxies: [" + Net(75, 5) + "]\nIP:\n  Blacklist: [6.6.6.6, " +
                     Net(75, 9) + "]\n");
  const std::string client = Net(75, 3), proxy = Net(75, 5);

  Reply spoofed = z.Send(Get("/spoofed", "X-Forwarded-For: 6.6.6.6\r\n"), client);
  ASSERT_TRUE(spoofed.ok);
  EXPECT_FALSE(Blocked(spoofed)) << spoofed.body;
  EXPECT_EQ(EchoedHeader(spoofed.body, "X-Real-Ip"), (std::vector<std::string>{client, client}));
  EXPECT_EQ(EchoedHeader(spoofed.body, "X-Client-Ip"), std::vector<std::string>{client});
  EXPECT_EQ(EchoedHeader(spoofed.body, "X-Forwarded-For"), std::vector<std::string>{client});

  // A blacklisted peer cannot hide behind a header either.
  Reply hidden = z.Send(Get("/hidden", "X-Forwarded-For: 1.2.3.4\r\n"), Net(75, 9));
  EXPECT_TRUE(Blocked(hidden)) << hidden.body;

  // The trusted proxy's word is taken.
  Reply relayed = z.Send(Get("/relayed", "X-Forwarded-For: 1.2.3.4\r\n"), proxy);
  ASSERT_TRUE(relayed.ok);
  EXPECT_EQ(EchoedHeader(relayed.body, "X-Real-Ip"),
            (std::vector<std::string>{"1.2.3.4", "1.2.3.4"}));
  EXPECT_EQ(EchoedHeader(relayed.body, "X-Forwarded-For"),
            std::vector<std::string>{"1.2.3.4, " + proxy});
  Reply banned = z.Send(Get("/banned", "X-Forwarded-For: 6.6.6.6\r\n"), proxy);
  EXPECT_TRUE(Blocked(banned)) << banned.body;

  const std::string out = z.Stdout();
  EXPECT_NE(out.find("by IP=[banned 6.6.6.6] +100p -- 6.6.6.6"), std::string::npos) << out;
  EXPECT_EQ(CountOf(backend.Log(), "/spoofed"), 1u);
  EXPECT_EQ(CountOf(backend.Log(), "/banned"), 0u);
  EXPECT_EQ(CountOf(backend.Log(), "/hidden"), 0u);
}

// Behind a load balancer that opens every connection with a PROXY protocol
// header, the client it names is the client everywhere: the blacklist, the
// attack line and the backend's headers. The header is believed only from
// a trusted proxy, and required from it.
TEST(ProxyProtocolE2E, TheBalancersClientIsTheClient) {
  Backend backend(150);
  const std::string balancer = Net(150, 5), stranger = Net(150, 6);
  Zolt z(150, 150, "TrustedProxies: [" + balancer + "]\nProxyProtocol: [\"" + Net(150, 1) + ":" +
                       std::to_string(kFront) + "\"]\nIP:\n  Blacklist: [198.51.100.9]\n");
  auto v1 = [](const std::string& client) {
    return "PROXY TCP4 " + client + " " + Net(150, 1) + " 40000 " + std::to_string(kFront) + "\r\n";
  };
  const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  // PROXY, TCP over IPv4, 12 bytes: 203.0.113.8:40000 to 127.0.150.1:18000.
  const std::string v2 = signature + std::string("\x21\x11\x00\x0c", 4) +
                         std::string("\xcb\x00\x71\x08\x7f\x00\x96\x01\x9c\x40\x46\x50", 12);

  Reply passed = z.Send(v1("203.0.113.7") + Get("/through"), balancer);
  ASSERT_TRUE(passed.ok);
  EXPECT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(EchoedHeader(passed.body, "X-Real-Ip"),
            (std::vector<std::string>{"203.0.113.7", "203.0.113.7"}));
  EXPECT_EQ(EchoedHeader(passed.body, "X-Forwarded-For"), std::vector<std::string>{"203.0.113.7"});

  Reply binary = z.Send(v2 + Get("/binary"), balancer);
  EXPECT_EQ(EchoedHeader(binary.body, "X-Client-Ip"), std::vector<std::string>{"203.0.113.8"});

  // A health check of the balancer's own speaks for the balancer.
  Reply check = z.Send(signature + std::string("\x20\x00\x00\x00", 4) + Get("/health"), balancer);
  EXPECT_EQ(EchoedHeader(check.body, "X-Client-Ip"), std::vector<std::string>{balancer});

  Reply banned = z.Send(v1("198.51.100.9") + Get("/banned"), balancer);
  EXPECT_TRUE(Blocked(banned)) << banned.body;
  Reply attack = z.Send(v1("203.0.113.66") + Get("/a?q=%3Cscript%3Ealert(1)%3C/script%3E"), balancer);
  EXPECT_TRUE(Blocked(attack)) << attack.body;

  // Closed without an answer: no header from the balancer, a header from a
  // peer that is not a trusted proxy.
  Reply bare = z.Send(Get("/bare"), balancer);
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(bare.body, "");
  Reply forged = z.Send(v1("203.0.113.9") + Get("/forged"), stranger);
  EXPECT_FALSE(forged.ok);

  const std::string out = z.StdoutWith("GET  /health");
  EXPECT_NE(out.find("by IP=[banned 198.51.100.9] +100p -- 198.51.100.9"), std::string::npos) << out;
  EXPECT_NE(out.find("203.0.113.66"), std::string::npos) << out;
  EXPECT_NE(out.find("[203.0.113.7; 203.0.113.7] GET  /through"), std::string::npos) << out;
  // Only the health check is the balancer's own.
  EXPECT_EQ(CountOf(out, "[" + balancer + "; "), 1u) << out;
  EXPECT_NE(out.find("[" + balancer + "; " + balancer + "] GET  /health"), std::string::npos) << out;
  const std::string err = ReadFile(z.dir + "/stderr.txt");
  EXPECT_NE(err.find("http: connection from " + balancer), std::string::npos) << err;
  EXPECT_NE(err.find("closed: no PROXY protocol header"), std::string::npos) << err;
  EXPECT_NE(err.find("http: connection from " + stranger), std::string::npos) << err;
  EXPECT_NE(err.find("closed: not a trusted proxy"), std::string::npos) << err;
  for (const char* path : {"/through", "/binary", "/health"}) {
    EXPECT_EQ(CountOf(backend.Log(), path), 1u) << path;
  }
  for (const char* path : {"/banned", "/bare", "/forged", "/a?"}) {
    EXPECT_EQ(CountOf(backend.Log(), path), 0u) << path;
  }
}

// What a browser does over plain HTTP: its cookie jar keeps the cookie of
// the page (a Secure one would never be sent back over http, a cookie
// without Path only to the page's directory) and posts the form with it.
// Prints the backend's answer to the post.
const char* const kBrowser = R"PY(
import http.cookiejar, re, sys, urllib.parse, urllib.request
base = sys.argv[1]
jar = http.cookiejar.CookieJar()
opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
def req(path, data=None):
    r = urllib.request.Request(base + path, data=data)
    r.add_header("Host", "shop.example")
    r.add_header("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0")
    return opener.open(r, timeout=10)
page = req("/page/forms").read().decode()
found = re.search(r'name="zolt-CSRF" value="([^"]*)"', page)
if not found:
    sys.exit("no token field in the page: " + page)
token = found.group(1)
print("cookies kept:", len(jar))
body = urllib.parse.urlencode({"a": "1", "zolt-CSRF": token}).encode()
answer = req("/submit", body).read().decode()
print(answer)
print("browser done")
)PY";

TEST(CSRFE2E, ABrowserPostsAFormOverPlainHTTP) {
  Backend backend(76);
  Zolt z(76, 76, "CSRFSecret: on\n");
  const std::string script = z.dir + "/browser.py";
  WriteFile(script, kBrowser);
  const std::string out = z.dir + "/browser.txt";
  {
    Process browser({ZOLT_PYTHON, "-u", script, "http://" + Net(76, 1) + ":" + std::to_string(kFront)},
                    z.dir, out, z.dir + "/browser-err.txt");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(out).find("browser done") == std::string::npos &&
           ReadFile(z.dir + "/browser-err.txt").find("Error") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const std::string answer = ReadFile(out);
  const std::string errors = ReadFile(z.dir + "/browser-err.txt");
  EXPECT_NE(answer.find("cookies kept: 1"), std::string::npos) << answer << errors;
  EXPECT_NE(answer.find("POST /submit"), std::string::npos) << answer << errors;
  EXPECT_EQ(CountOf(backend.Log(), "POST /submit"), 1u);
  EXPECT_EQ(z.Stdout().find("ATTACK on CSRF"), std::string::npos) << z.Stdout();
}

// The token of a page and the cookie that goes with it, as a client gets them.
struct Token {
  std::string cookie;  // "Cookie: name=value\r\n"
  std::string field;   // the form field's value
};

Token TokenOf(const Zolt& z) {
  Reply page = z.Send(Get("/page/forms"), Net(z.n, 3));
  Token t;
  EXPECT_TRUE(page.ok);
  const std::string set = page.Get("Set-Cookie");
  t.cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  std::smatch m;
  static const std::regex field(R"re(name="zolt-CSRF" value="([^"]*)")re");
  if (std::regex_search(page.body, m, field)) t.field = m[1];
  EXPECT_FALSE(t.field.empty()) << page.body;
  return t;
}

// Whether z lets the post with t through to the backend.
bool Accepts(const Zolt& z, const Token& t) {
  const std::string req = "POST /submit HTTP/1.1\r\nHost: shop.example\r\n" + t.cookie +
                          "X-zolt-CSRF: " + t.field + "\r\nContent-Length: 0\r\n" +
                          "Connection: close\r\n\r\n";
  Reply r = z.Send(req, Net(z.n, 3));
  return r.ok && r.body.find("POST /submit") != std::string::npos;
}

TEST(CSRFE2E, AKeyFileSharesTokensAcrossProcessesAndRestarts) {
  Backend backend(77);
  const std::string shared = MakeTempDir();
  const std::string key = shared + "/csrf.key";
  const std::string extra = "CSRFSecret: on\nCSRFKeyFile: " + key + "\n";
  // Two instances start together on a missing file: one creates it, the
  // other reads that one's key.
  auto a = std::make_unique<Zolt>(77, 77, extra, false);
  auto b = std::make_unique<Zolt>(78, 77, extra, false);
  a->Wait();
  b->Wait();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const Token fromA = TokenOf(*a);
  EXPECT_TRUE(Accepts(*a, fromA));
  EXPECT_TRUE(Accepts(*b, fromA));
  const Token fromB = TokenOf(*b);
  EXPECT_TRUE(Accepts(*a, fromB));

  // A restart keeps the key: a form opened before it still posts.
  a.reset();
  a = std::make_unique<Zolt>(77, 77, extra);
  EXPECT_TRUE(Accepts(*a, fromA));
  EXPECT_TRUE(Accepts(*a, fromB));

  // Without the key file, each process has a secret of its own.
  Zolt alone(79, 77, "CSRFSecret: on\n");
  EXPECT_FALSE(Accepts(alone, fromA));
  std::error_code ignored;
  std::filesystem::remove_all(shared, ignored);
}

TEST(CSRFE2E, AWeakKeyFileStopsTheStart) {
  const std::string shared = MakeTempDir();
  WriteFile(shared + "/csrf.key", "short\n");
  Zolt z(80, 80, "CSRFSecret: on\nCSRFKeyFile: " + shared + "/csrf.key\n", false);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (z.Stdout().find("Abort zolt.") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = z.Stdout();
  EXPECT_NE(out.find("ERR: CONFIG: CSRFKeyFile: " + shared + "/csrf.key: a weak key: 5 characters"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Abort zolt."), std::string::npos) << out;
  const int fd = Connect(Net(80, 1), kFront, "");
  EXPECT_EQ(fd, -1);
  if (fd >= 0) ::close(fd);
  std::error_code ignored;
  std::filesystem::remove_all(shared, ignored);
}

}  // namespace
}  // namespace zolt::e2e
