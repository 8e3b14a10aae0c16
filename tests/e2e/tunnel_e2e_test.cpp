// End-to-end: WebSocket tunnels, streamed responses and interim answers
// through the zolt binary. The WebSocket side is a real server (Python
// websockets) that echoes messages; the client here speaks the frames
// itself, so that the test decides exactly when each side writes, stops or
// closes. Every backend request is logged, so a refused handshake can be
// shown never to have reached it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kFront = 18590;
constexpr int kWsPort = 18591;
constexpr int kHttpPort = 18592;

// The key and accept value of the WebSocket standard's own example.
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string Handshake(const std::string& target, const std::string& connection = "Upgrade") {
  return "GET " + target + " HTTP/1.1\r\nHost: ws.example\r\nConnection: " + connection +
         "\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + kKey +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads what arrives within timeout into *got; false when the peer closed.
bool ReadMore(int fd, std::string* got, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  got->append(buf, static_cast<size_t>(n));
  return true;
}

// Whether the peer closes the connection within timeout (whatever it sends
// before).
bool ClosesWithin(int fd, milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  std::string ignored;
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (!ReadMore(fd, &ignored, std::max(left, milliseconds(1)))) return true;
  }
  return false;
}

// A client frame: masked, as the standard requires of clients.
std::string Frame(int opcode, const std::string& payload) {
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  const size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  const char mask[4] = {0x3c, 0x5a, 0x71, 0x0f};
  out.append(mask, 4);
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

struct Message {
  int opcode = 0;
  std::string payload;
};

// One upgraded connection to zolt, as the client holds it.
class WebSocket {
 public:
  // Sends the handshake for target and reads the answer's header.
  WebSocket(const std::string& zolt, const std::string& target) : fd_(Connect(zolt, kFront, "")) {
    if (fd_ < 0 || !SendAll(fd_, Handshake(target))) return;
    const auto until = Clock::now() + std::chrono::seconds(5);
    std::string got;
    size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos && Clock::now() < until) {
      if (!ReadMore(fd_, &got, milliseconds(100))) break;
    }
    if (end == std::string::npos) return;
    head_ = Parse(got.substr(0, end + 4));
    rest_ = got.substr(end + 4);
  }
  ~WebSocket() { Close(); }
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const Reply& head() const { return head_; }
  int fd() const { return fd_; }
  bool Send(int opcode, const std::string& payload) { return SendAll(fd_, Frame(opcode, payload)); }

  // The next whole server frame (servers do not mask), nothing when none
  // comes within timeout.
  std::optional<Message> Receive(milliseconds timeout = milliseconds(5000)) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (auto m = take()) return m;
      if (Clock::now() >= until) return std::nullopt;
      if (!ReadMore(fd_, &rest_, milliseconds(50))) return take();
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::optional<Message> take() {
    if (rest_.size() < 2) return std::nullopt;
    const auto byte = [this](size_t i) { return static_cast<unsigned char>(rest_[i]); };
    size_t len = byte(1) & 0x7f;
    size_t at = 2;
    if (len == 126) {
      if (rest_.size() < 4) return std::nullopt;
      len = (static_cast<size_t>(byte(2)) << 8) | byte(3);
      at = 4;
    } else if (len == 127) {
      if (rest_.size() < 10) return std::nullopt;
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
      at = 10;
    }
    if (rest_.size() < at + len) return std::nullopt;
    Message m{byte(0) & 0x0f, rest_.substr(at, len)};
    rest_.erase(0, at + len);
    return m;
  }

  int fd_ = -1;
  Reply head_;
  std::string rest_;
};

// Each test has a loopback network of its own (ctest runs them side by
// side): zolt on .1, both backends on .2.
class TunnelE2E : public ::testing::Test {
 protected:
  // The backends, then zolt in front of them: ws.example is the WebSocket
  // server, web.example the HTTP one; settings are added to the file.
  void Start(int net, const std::string& settings = "") {
    zoltAddr_ = "127.0." + std::to_string(net) + ".1";
    const std::string backend = "127.0." + std::to_string(net) + ".2";
    dir_ = MakeTempDir();
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{ZOLT_PYTHON, ZOLT_TUNNEL_BACKEND, backend, std::to_string(kWsPort),
                                 std::to_string(kHttpPort)},
        dir_, dir_ + "/backend-out.txt", dir_ + "/backend-err.txt");
    ASSERT_TRUE(WaitForPort(backend, kWsPort, std::chrono::seconds(10)));
    ASSERT_TRUE(WaitForPort(backend, kHttpPort, std::chrono::seconds(10)));
    const std::string front = zoltAddr_ + ":" + std::to_string(kFront);
    WriteFile(dir_ + "/zolt.yml", "Routes:\n  \"" + front + "->" + backend + ":" +
                                      std::to_string(kWsPort) + "\": ws.example\n  \"" + front +
                                      "->" + backend + ":" + std::to_string(kHttpPort) +
                                      "\": web.example\n" + settings);
    zolt_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir_,
                                      dir_ + "/stdout.txt", dir_ + "/stderr.txt");
    ASSERT_TRUE(WaitForPort(zoltAddr_, kFront, std::chrono::seconds(10)));
  }

  void TearDown() override {
    zolt_.reset();
    const std::string err = ReadFile(dir_ + "/stderr.txt");
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    backend_.reset();
  }

  Reply Send(const std::string& request) {
    return Exchange(zoltAddr_, kFront, request, "", std::chrono::seconds(10));
  }
  std::string BackendLog() const { return ReadFile(dir_ + "/requests.log"); }
  std::string ZoltLog() const { return ReadFile(dir_ + "/stdout.txt"); }

  // Waits until the backend log holds text.
  bool BackendLogs(const std::string& text, milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (BackendLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  // Waits until zolt holds count descriptors; returns the last count seen.
  int FdsSettleAt(int count, milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    int now = OpenFds(zolt_->pid());
    while (now != count && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(100));
      now = OpenFds(zolt_->pid());
    }
    return now;
  }

  std::string zoltAddr_;
  std::string dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> zolt_;
};

TEST_F(TunnelE2E, MessagesGoBothWaysAndEitherSideEndsTheTunnel) {
  Start(120);
  // One plain request first, so that what a first request sets up is not
  // taken for a leak.
  EXPECT_EQ(Send("GET /h2c HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n").status,
            200);
  std::this_thread::sleep_for(milliseconds(500));
  const int fdsAtStart = OpenFds(zolt_->pid());
  ASSERT_GT(fdsAtStart, 0);

  {
    WebSocket ws(zoltAddr_, "/chat");
    const Reply& head = ws.head();
    ASSERT_TRUE(head.ok);
    ASSERT_EQ(head.status, 101);
    // The key went through (the backend's accept value answers it), and so
    // did the offered subprotocol.
    EXPECT_EQ(head.Get("Sec-WebSocket-Accept"), kAccept);
    EXPECT_EQ(head.Get("Sec-WebSocket-Protocol"), "chat");
    EXPECT_EQ(head.Get("Upgrade"), "websocket");
    EXPECT_EQ(head.Get("Connection"), "Upgrade");
    // The response header changes apply to a 101 as to any answer.
    EXPECT_EQ(head.Get("X-Zolt"), "01111010011011110110110001110100");
    EXPECT_EQ(head.Get("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_FALSE(head.Has("Server"));
    EXPECT_FALSE(head.Has("Content-Length"));

    std::string allBytes;
    for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
    std::string large(70000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    const std::vector<Message> messages = {
        {1, "hello"}, {2, allBytes}, {1, std::string(300, 'x')}, {2, large}, {1, "bye"}};
    for (const Message& m : messages) {
      SCOPED_TRACE("opcode " + std::to_string(m.opcode) + ", " + std::to_string(m.payload.size()) +
                   " bytes");
      ASSERT_TRUE(ws.Send(m.opcode, m.payload));
      auto echoed = ws.Receive();
      ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(echoed->opcode, m.opcode);
      EXPECT_EQ(echoed->payload, m.payload);
    }
    // The client goes away without a word: the backend sees its side end.
    ws.Close();
    EXPECT_TRUE(BackendLogs("ws closed /chat", std::chrono::seconds(5))) << BackendLog();
  }

  {
    // The backend ends the conversation: the client gets its close frame,
    // answers it, and the connection ends.
    WebSocket ws(zoltAddr_, "/close-after-first");
    ASSERT_EQ(ws.head().status, 101);
    ASSERT_TRUE(ws.Send(1, "last"));
    auto echoed = ws.Receive();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->payload, "last");
    auto close = ws.Receive();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, 8);
    ASSERT_TRUE(ws.Send(8, close->payload));
    EXPECT_TRUE(ClosesWithin(ws.fd(), std::chrono::seconds(5)));
  }

  // Both tunnels are gone with every descriptor they held.
  EXPECT_EQ(FdsSettleAt(fdsAtStart, std::chrono::seconds(5)), fdsAtStart);
}

TEST_F(TunnelE2E, HandshakesThatDoNotOpenATunnel) {
  Start(121);
  struct Case {
    std::string name;
    std::string target;
    int status;        // what the client gets
    std::string body;  // the body, when the backend made it
    bool reachesBackend;
  };
  const std::vector<Case> cases = {
      {"attack in the query", "/ws?q=<script>alert(1)</script>", 200, "", false},
      {"attack in the path", "/ws/<script>alert(2)</script>", 200, "", false},
      {"backend refuses with 400", "/refuse-400", 400, "no upgrade here\n", true},
      {"backend answers a page", "/refuse-200", 200, "plain page\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Send(Handshake(c.target, "Upgrade, close"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.Has("Upgrade"));
    EXPECT_EQ(r.Get("X-Zolt"), "01111010011011110110110001110100");
    if (c.reachesBackend) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_NE(BackendLog().find("ws " + c.target), std::string::npos);
    } else {
      EXPECT_NE(r.body.find("Your request was terminated."), std::string::npos) << r.body;
      EXPECT_EQ(BackendLog().find(c.target.substr(0, 8)), std::string::npos) << BackendLog();
    }
  }
  // An h2c upgrade is a plain request: the
  // backend gets neither Upgrade nor Connection.
  const Reply h2c = Send(
      "GET /h2c HTTP/1.1\r\nHost: web.example\r\nConnection: Upgrade, "
      "HTTP2-Settings, close\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABk\r\n\r\n");
  EXPECT_EQ(h2c.status, 200);
  EXPECT_EQ(h2c.body, "upgrade=- connection=-\n");
  // A 101 that nobody asked for is a backend failure.
  const Reply unasked =
      Send("GET /switch-unasked HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(unasked.status, 502);
}

TEST_F(TunnelE2E, AQuietTunnelIsCutAfterItsIdleTimeout) {
  Start(122, "TunnelIdleTimeout: 1s\n");
  WebSocket ws(zoltAddr_, "/chat");
  ASSERT_EQ(ws.head().status, 101);
  // Traffic keeps it open well past the timeout...
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ws.Send(1, "ping " + std::to_string(i)));
    auto echoed = ws.Receive();
    ASSERT_TRUE(echoed.has_value()) << "message " << i;
    EXPECT_EQ(echoed->payload, "ping " + std::to_string(i));
    std::this_thread::sleep_for(milliseconds(400));
  }
  // ...and silence ends it.
  EXPECT_TRUE(ClosesWithin(ws.fd(), std::chrono::seconds(5)));
  EXPECT_TRUE(BackendLogs("ws closed /chat", std::chrono::seconds(5)));
}

TEST_F(TunnelE2E, TunnelsBeyondTheLimitGet503) {
  Start(123, "MaxTunnels: 1\n");
  auto first = std::make_unique<WebSocket>(zoltAddr_, "/chat");
  ASSERT_EQ(first->head().status, 101);
  const Reply second = Send(Handshake("/second", "Upgrade, close"));
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(BackendLog().find("ws /second"), std::string::npos);
  EXPECT_NE(ZoltLog().find("MaxTunnels (1) upgraded connections are open: 503"), std::string::npos)
      << ZoltLog();
  // Plain requests are not counted.
  EXPECT_EQ(Send("GET /h2c HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n").status,
            200);
  // The first tunnel's end frees its place.
  first.reset();
  bool opened = false;
  for (int i = 0; i < 50 && !opened; ++i) {
    WebSocket again(zoltAddr_, "/third");
    opened = again.head().status == 101;
    if (!opened) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(opened);
}

TEST_F(TunnelE2E, AGracefulStopCutsTunnelsAtTheEndOfTheGracePeriod) {
  Start(124, "GracePeriod: 1s\n");
  WebSocket ws(zoltAddr_, "/chat");
  ASSERT_EQ(ws.head().status, 101);
  ASSERT_EQ(::kill(zolt_->pid(), SIGTERM), 0);
  // Within the grace period the tunnel still works.
  ASSERT_TRUE(ws.Send(1, "still here"));
  auto echoed = ws.Receive(milliseconds(900));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->payload, "still here");
  EXPECT_TRUE(ClosesWithin(ws.fd(), std::chrono::seconds(10)));
  int status = 0;
  pid_t done = 0;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while ((done = ::waitpid(zolt_->pid(), &status, WNOHANG)) == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(done, zolt_->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TunnelE2E, EventStreamsArriveAsTheyAreSent) {
  Start(125);
  struct Case {
    std::string target;
    std::string type;
    std::string first;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"/events", "text/event-stream", "data: event 0\n\n", "data: event 19\n\n"},
      {"/ndjson", "application/x-ndjson", "{\"event\": 0}\n", "{\"event\": 19}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const int fd = Connect(zoltAddr_, kFront, "");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(
        fd, "GET " + c.target + " HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n"));
    // The backend sends one piece every 100 ms, 20 in all: the first is
    // here long before the last is sent.
    std::string got;
    const auto until = Clock::now() + milliseconds(500);
    while (got.find(c.first) == std::string::npos && Clock::now() < until) {
      if (!ReadMore(fd, &got, milliseconds(20))) break;
    }
    EXPECT_NE(got.find(c.first), std::string::npos) << got;
    EXPECT_EQ(got.find(c.last), std::string::npos) << got;
    while (ReadMore(fd, &got, milliseconds(5000)) && got.find("0\r\n\r\n") == std::string::npos) {
    }
    ::close(fd);
    const Reply r = Parse(got);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Type"), c.type);
    EXPECT_EQ(r.Get("X-Zolt"), "01111010011011110110110001110100");
    EXPECT_FALSE(r.Has("Server"));
    EXPECT_NE(r.body.find(c.last), std::string::npos) << r.body;
  }
}

TEST_F(TunnelE2E, ExpectContinueGetsTheBodyCheckedAndForwarded) {
  Start(126);
  struct Case {
    std::string name;
    std::string body;
    bool passes;
  };
  const std::vector<Case> cases = {
      // One field each: the checks may pass a form on with its fields in
      // another order.
      {"harmless form", "comment=" + std::string(3000, 'a'), true},
      {"attack in the form", "comment=<script>alert(3)</script>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(zoltAddr_, kFront, "");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd,
                        "POST /form HTTP/1.1\r\nHost: web.example\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(c.body.size()) +
                            "\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
    // The go-ahead comes before the client has sent a byte of its body.
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
      if (!ReadMore(fd, &got, milliseconds(50))) break;
    }
    ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(SendAll(fd, c.body));
    got.clear();
    while (ReadMore(fd, &got, milliseconds(5000)) && got.size() < (1 << 20)) {
    }
    ::close(fd);
    const Reply r = Parse(got);
    ASSERT_TRUE(r.ok) << got;
    EXPECT_EQ(r.status, 200);
    if (c.passes) {
      EXPECT_EQ(r.body, "got " + std::to_string(c.body.size()) + " bytes: " + c.body);
    } else {
      EXPECT_NE(r.body.find("Your request was terminated."), std::string::npos) << r.body;
      EXPECT_EQ(BackendLog().find("alert(3)"), std::string::npos);
    }
  }
  // The same with curl, which sends its body once it has the go-ahead.
  const std::string form = "comment=" + std::string(2000, 'b');
  WriteFile(dir_ + "/form.txt", form);
  const std::string cmd =
      "curl -s --max-time 10 -H 'Expect: 100-continue' -H 'Host: web.example' "
      "--data-binary @" +
      dir_ + "/form.txt http://" + zoltAddr_ + ":" + std::to_string(kFront) + "/form";
  FILE* curl = ::popen(cmd.c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, curl)) > 0) out.append(buf, n);
  if (::pclose(curl) == 127 << 8) GTEST_SKIP() << "curl is not installed";
  EXPECT_EQ(out, "got " + std::to_string(form.size()) + " bytes: " + form);
}

TEST_F(TunnelE2E, EarlyHintsReachTheClientBeforeTheAnswer) {
  Start(127);
  const std::string raw = ExchangeRaw(
      zoltAddr_, kFront, "GET /hints HTTP/1.1\r\nHost: web.example\r\nConnection: close\r\n\r\n",
      "", std::chrono::seconds(10));
  ASSERT_EQ(raw.rfind("HTTP/1.1 103 Early Hints\r\n", 0), 0u) << raw;
  const size_t final = raw.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(final, std::string::npos) << raw;
  EXPECT_NE(raw.substr(0, final).find("Link: </style.css>; rel=preload\r\n"), std::string::npos)
      << raw;
  const Reply r = Parse(raw.substr(final));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final\n");
  // A 1.0 client knows no interim answers: it gets the final one alone.
  const std::string old =
      ExchangeRaw(zoltAddr_, kFront, "GET /hints HTTP/1.0\r\nHost: web.example\r\n\r\n", "",
                  std::chrono::seconds(10));
  EXPECT_EQ(old.find("103"), std::string::npos) << old;
  EXPECT_EQ(Parse(old).body, "final\n");
}

}  // namespace
}  // namespace zolt::e2e
