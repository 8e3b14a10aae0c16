// End-to-end: the signals zolt acts on. SIGTERM and SIGINT stop it
// gracefully (requests in flight finish within the grace period, nothing
// new is accepted, exit status 0), SIGHUP reloads the configuration file,
// SIGUSR1 reopens the log files.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "e2e_util.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolt::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr int kFront = 18741;
constexpr int kBack = 18742;

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t);
}

// The configuration file's text, dated well before zolt starts: the
// watcher reloads a file only when its time moves past its own start.
void WriteConfig(const std::string& text) {
  WriteFile("zolt.yml", text);
  struct utimbuf old {};
  old.actime = old.modtime = ::time(nullptr) - 100;
  ASSERT_EQ(::utime("zolt.yml", &old), 0);
}

// zolt on 127.0.N.1 in a temporary working directory, a.example served by
// the echo backend on .2; clients send from .3.
class Stack {
 public:
  Stack(int n, const std::string& settings) : n_(n) {
    WriteConfig("Routes:\n  \"" + Front() + "->" + Net(n, 2) + ":" + std::to_string(kBack) +
                "\": a.example\n" + settings);
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, Net(n, 2),
                                 std::to_string(kBack)},
        dir_.path(), dir_.path() + "/backend-out.txt", dir_.path() + "/backend-err.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 2), kBack, 10s));
    zolt_ = std::make_unique<testing::Process>(ZOLT_BINARY, std::vector<std::string>{},
                                               "stdout.txt", "stderr.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 1), kFront, 10s));
  }
  ~Stack() {
    const std::string err = zolt_->Stderr();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    zolt_.reset();
    backend_.reset();
  }

  std::string Front() const { return Net(n_, 1) + ":" + std::to_string(kFront); }
  std::string Request(const std::string& method, const std::string& target,
                      const std::string& connection = "close") const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: a.example\r\n";
    if (method != "GET") req += "Content-Length: 0\r\n";
    if (!connection.empty()) req += "Connection: " + connection + "\r\n";
    return req + "\r\n";
  }
  Reply Send(const std::string& method, const std::string& target,
             const std::string& connection = "close") const {
    return Exchange(Net(n_, 1), kFront, Request(method, target, connection), Net(n_, 3));
  }
  std::string SendRaw(const std::string& target) const {
    return ExchangeRaw(Net(n_, 1), kFront, Request("GET", target), Net(n_, 3), 15s);
  }
  int Dial() const { return Connect(Net(n_, 1), kFront, Net(n_, 3)); }

  void Signal(int sig) const { ASSERT_EQ(::kill(zolt_->Pid(), sig), 0); }
  // The exit status, -1 when zolt still runs after timeout.
  int Exit(milliseconds timeout) { return zolt_->Wait(timeout); }
  std::string Stdout() const { return zolt_->Stdout(); }
  // Waits until file (standard output when empty) holds text.
  bool WaitFor(const std::string& text, const std::string& file = "",
               milliseconds timeout = 10s) const {
    auto end = Clock::now() + timeout;
    do {
      std::string have = file.empty() ? Stdout() : ReadFile(file);
      if (have.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return false;
  }

 private:
  int n_;
  testing::TempDir dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<testing::Process> zolt_;
};

// Reads from fd until the peer closes it (true) or timeout passes.
bool ReadsToEnd(int fd, milliseconds timeout, std::string* got = nullptr) {
  auto end = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
}

// A keep-alive connection that has had one whole exchange and now waits
// between requests; -1 when that failed.
int IdleConnection(const Stack& s) {
  int fd = s.Dial();
  if (fd < 0) return -1;
  const std::string req = s.Request("GET", "/first", "");
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[4096];
  auto end = Clock::now() + 10s;
  while (ParseAll(got).empty() && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  auto replies = ParseAll(got);
  if (replies.size() != 1 || replies[0].status != 200) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Signals, TermLetsTheRequestInFlightFinishAndRefusesNewOnes) {
  Stack s(141, "");
  int idle = IdleConnection(s);
  ASSERT_GE(idle, 0);
  // A keep-alive request: zolt itself must end the connection after it.
  auto slow = std::async(std::launch::async, [&s] { return s.Send("GET", "/slow/2000", ""); });
  std::this_thread::sleep_for(500ms);  // the request waits at the backend
  auto signalled = Clock::now();
  s.Signal(SIGTERM);

  // A connection waiting between requests closes at once...
  EXPECT_TRUE(ReadsToEnd(idle, 1500ms));
  ::close(idle);
  // ...and nothing new is accepted.
  int late = s.Dial();
  EXPECT_LT(late, 0);
  if (late >= 0) ::close(late);
  EXPECT_EQ(s.Exit(0ms), -1) << "ended before the request in flight";

  Reply r = slow.get();
  auto answered = Since(signalled);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("GET /slow/2000\n", 0), 0u) << r.body;
  EXPECT_EQ(std::to_string(r.body.size()), r.Get("Content-Length"));
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_GE(answered, 1000ms);

  EXPECT_EQ(s.Exit(5s), 0);
  std::string out = s.Stdout();
  EXPECT_NE(out.find("-- SIGTERM: stopping, grace period 10s"), std::string::npos) << out;
  EXPECT_EQ(out.find("connection(s) cut"), std::string::npos) << out;
}

TEST(Signals, StopWithNothingInFlightIsPrompt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Stack s(142, "");
    int idle = IdleConnection(s);
    ASSERT_GE(idle, 0);
    auto signalled = Clock::now();
    s.Signal(sig);
    // The default grace period is 10 s: an idle connection must not hold it.
    EXPECT_EQ(s.Exit(5s), 0);
    EXPECT_LT(Since(signalled), 5s);
    EXPECT_TRUE(ReadsToEnd(idle, 1s));
    ::close(idle);
  }
}

TEST(Signals, TermCutsWhatOutlastsTheGracePeriod) {
  Stack s(143, "GracePeriod: 1\n");
  Clock::time_point ended;
  auto slow = std::async(std::launch::async, [&s, &ended] {
    std::string raw = s.SendRaw("/slow/6000");
    ended = Clock::now();
    return raw;
  });
  std::this_thread::sleep_for(500ms);
  auto signalled = Clock::now();
  s.Signal(SIGTERM);
  std::string raw = slow.get();
  EXPECT_EQ(raw, "") << "a response came out of a cut exchange";
  auto cutAfter = std::chrono::duration_cast<milliseconds>(ended - signalled);
  EXPECT_GE(cutAfter, 800ms);
  EXPECT_LT(cutAfter, 3000ms);
  EXPECT_EQ(s.Exit(5s), 0);
  std::string out = s.Stdout();
  EXPECT_NE(out.find("-- Stop: 1 connection(s) cut at the end of the grace period"),
            std::string::npos)
      << out;
  // Written before the exit: the general channel's file has it too.
  EXPECT_NE(ReadFile("default.log").find("connection(s) cut"), std::string::npos);
}

TEST(Signals, SecondStopSignalCutsAtOnce) {
  Stack s(144, "GracePeriod: 1m\n");
  auto slow = std::async(std::launch::async, [&s] { return s.SendRaw("/slow/6000"); });
  std::this_thread::sleep_for(500ms);
  auto signalled = Clock::now();
  s.Signal(SIGTERM);
  EXPECT_TRUE(s.WaitFor("-- SIGTERM: stopping, grace period 60s"));
  EXPECT_EQ(s.Exit(300ms), -1) << "ended although a request was in flight";
  s.Signal(SIGINT);
  EXPECT_EQ(s.Exit(5s), 0);
  EXPECT_LT(Since(signalled), 4s);
  EXPECT_EQ(slow.get(), "");
  std::string out = s.Stdout();
  EXPECT_NE(out.find("-- SIGINT: stopping now"), std::string::npos) << out;
  EXPECT_NE(out.find("-- Stop: 1 connection(s) cut by a second stop signal"), std::string::npos)
      << out;
}

TEST(Signals, HupReloadsAFileWhoseTimeDidNotMove) {
  Stack s(145, "");
  // PUT is not among the default methods: the blocking page, no echo.
  Reply before = s.Send("PUT", "/thing");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.body.find("PUT /thing"), std::string::npos) << before.body;

  WriteConfig("Routes:\n  \"" + s.Front() + "->" + Net(145, 2) + ":" + std::to_string(kBack) +
              "\": a.example\nMethods: [GET, PUT]\n");
  // The watcher's ticks see no change.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.Send("PUT", "/thing").body.find("PUT /thing"), std::string::npos);
  EXPECT_EQ(s.Stdout().find("] changed"), std::string::npos);

  s.Signal(SIGHUP);
  EXPECT_TRUE(s.WaitFor("-- Config file [ "));
  EXPECT_TRUE(s.WaitFor("/zolt.yml ] changed"));
  Reply after = s.Send("PUT", "/thing");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.rfind("PUT /thing\n", 0), 0u) << after.body;

  // A broken file keeps the record in force, and zolt runs on.
  WriteConfig("Routes: [\n");
  s.Signal(SIGHUP);
  EXPECT_TRUE(s.WaitFor("ERR: CONFIG: "));
  EXPECT_EQ(s.Send("PUT", "/thing").body.rfind("PUT /thing\n", 0), 0u);
  EXPECT_EQ(s.Exit(0ms), -1);
}

TEST(Signals, Usr1ReopensTheLogFilesAfterARename) {
  Stack s(146, "");
  // A request that passes has its line in default.log; an attack has its
  // own in attacks.log.
  ASSERT_TRUE(s.Send("GET", "/before-rotation").ok);
  ASSERT_TRUE(s.Send("GET", "/?q=<script>before").ok);
  ASSERT_TRUE(s.WaitFor("GET  /before-rotation", "default.log"));
  ASSERT_TRUE(s.WaitFor("<script>before", "attacks.log"));
  for (const char* name : {"default.log", "attacks.log", "suspicious.log"}) {
    ASSERT_EQ(std::rename(name, (std::string(name) + ".1").c_str()), 0) << name;
  }
  s.Signal(SIGUSR1);
  // The reopen creates the files anew.
  auto end = Clock::now() + 10s;
  struct stat st {};
  while ((::stat("default.log", &st) != 0 || ::stat("attacks.log", &st) != 0) &&
         Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(s.Send("GET", "/after-rotation").ok);
  ASSERT_TRUE(s.Send("GET", "/?q=<script>after").ok);
  struct Case {
    std::string file, before, after;
  } cases[] = {
      {"default.log", "GET  /before-rotation", "GET  /after-rotation"},
      {"attacks.log", "<script>before", "<script>after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_TRUE(s.WaitFor(c.after, c.file));
    EXPECT_EQ(ReadFile(c.file).find(c.before), std::string::npos);
    EXPECT_NE(ReadFile(c.file + ".1").find(c.before), std::string::npos);
    EXPECT_EQ(ReadFile(c.file + ".1").find(c.after), std::string::npos);
    // Standard output had both all along.
    EXPECT_NE(s.Stdout().find(c.before), std::string::npos);
    EXPECT_NE(s.Stdout().find(c.after), std::string::npos);
  }
}

}  // namespace
}  // namespace zolt::e2e
