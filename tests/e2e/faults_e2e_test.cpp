// End-to-end: backends that fail in the middle of an exchange and clients
// that walk away. The client must get a 502 or a closed connection within
// the proxy's limits, other clients must go on being served, and zolt's
// open file descriptors must come back to where they were.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kFront = 18480;
constexpr int kBack = 18481;

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// zolt on 127.0.N.1; shop.example served by the echo backend on .2 and
// faulty.example by a second one on .4, which the tests may kill; clients
// send from .3.
class Stack {
 public:
  explicit Stack(int n) : n_(n), dir_(MakeTempDir()) {
    const std::string front = Net(n, 1) + ":" + std::to_string(kFront);
    WriteFile(dir_ + "/zolt.yml", "Routes:\n  \"" + front + "->" + Net(n, 2) + ":" +
                                      std::to_string(kBack) + "\": shop.example\n  \"" + front +
                                      "->" + Net(n, 4) + ":" + std::to_string(kBack) +
                                      "\": faulty.example\nIoThreads: 4\n");
    for (int host : {2, 4}) {
      backends_.push_back(std::make_unique<Process>(
          std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, Net(n, host),
                                   std::to_string(kBack)},
          dir_, dir_ + "/backend-out.txt", dir_ + "/backend" + std::to_string(host) + ".txt"));
      EXPECT_TRUE(WaitForPort(Net(n, host), kBack, std::chrono::seconds(10)));
    }
    zolt_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir_,
                                      dir_ + "/stdout.txt", dir_ + "/stderr.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 1), kFront, std::chrono::seconds(10)));
  }
  ~Stack() {
    zolt_.reset();
    const std::string err = ReadFile(dir_ + "/stderr.txt");
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    backends_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string Raw(const std::string& request, milliseconds timeout = milliseconds(15000)) const {
    return ExchangeRaw(Net(n_, 1), kFront, request, Net(n_, 3), timeout);
  }
  int Dial() const { return Connect(Net(n_, 1), kFront, Net(n_, 3)); }
  int Fds() const { return OpenFds(zolt_->pid()); }

  // Requests on every thread of zolt (four, whatever the machine has), so
  // that each keeps its idle connection to the healthy backend: the level
  // the counts come back to.
  int Baseline() const {
    for (int i = 0; i < 8; ++i) ExpectServed();
    return Fds();
  }

  // A quick answer from the healthy backend.
  void ExpectServed() const {
    const auto start = Clock::now();
    Reply r = Parse(Raw(Get("/healthy")));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("GET /healthy"), std::string::npos) << r.body;
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
  }

  // Waits until zolt holds no more descriptors than baseline; returns the
  // last count.
  int SettleFds(int baseline) const {
    int n = Fds();
    for (auto end = Clock::now() + std::chrono::seconds(5); n > baseline && Clock::now() < end;) {
      std::this_thread::sleep_for(milliseconds(50));
      n = Fds();
    }
    return n;
  }

  static std::string Get(const std::string& path, const std::string& host = "shop.example") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  }

 private:
  int n_;
  std::string dir_;
  std::vector<std::unique_ptr<Process>> backends_;
  std::unique_ptr<Process> zolt_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST(FaultsE2E, FailingBackendsGiveA502OrACloseInTime) {
  Stack s(92);
  const int baseline = s.Baseline();
  ASSERT_GT(baseline, 0);

  struct Case {
    std::string path;
    bool closes;  // the head already went out: a close instead of a 502
    double atLeast, atMost;
  };
  const Case cases[] = {
      {"/close", false, 0, 1},   // closed without an answer
      {"/hang", false, 4.5, 7},  // answers nothing: the 5 s header deadline
      {"/die", true, 0, 2},      // the process ends in the middle of its body
      {"/gone", false, 0, 1},    // nothing listens any more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Others are served while the faulty backend holds its request.
    auto other = std::async(std::launch::async, [&s] {
      std::this_thread::sleep_for(milliseconds(300));
      s.ExpectServed();
    });
    const auto start = Clock::now();
    std::string rest;
    const std::string raw = s.Raw(Stack::Get(c.path, "faulty.example"));
    const auto replies = ParseAll(raw, &rest);
    const double took = Seconds(Clock::now() - start);
    other.get();
    if (c.closes) {
      // What came was no complete answer: the client can tell.
      EXPECT_TRUE(replies.empty() || replies[0].status == 502) << raw.substr(0, 200);
    } else {
      ASSERT_EQ(replies.size(), 1u) << raw.substr(0, 200);
      EXPECT_EQ(replies[0].status, 502);
      EXPECT_EQ(replies[0].body, "");
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    std::printf("[ fault    ] %-6s -> %s after %.2f s\n", c.path.c_str(),
                replies.empty() ? "closed" : std::to_string(replies[0].status).c_str(), took);
  }
  s.ExpectServed();
  const int after = s.SettleFds(baseline);
  std::printf("[ fds      ] before %d, after %d\n", baseline, after);
  EXPECT_LE(after, baseline);
}

TEST(FaultsE2E, ClientsThatLeaveEarlyLeaveNoDescriptorsBehind) {
  Stack s(93);
  const int baseline = s.Baseline();
  ASSERT_GT(baseline, 0);

  struct Case {
    std::string name;
    std::string head;  // sent whole, then part of the body or of the answer
    size_t send;       // body bytes sent before leaving
    size_t read;       // answer bytes read before leaving
  };
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: shop.example\r\n";
  const Case cases[] = {
      {"streamed upload",
       upload + "Content-Type: application/octet-stream\r\nContent-Length: 10000000\r\n\r\n",
       200000, 0},
      {"chunked upload", upload + "Transfer-Encoding: chunked\r\n\r\n10000\r\n", 30000, 0},
      {"form upload",
       upload + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 5000000\r\n\r\n"
                "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n",
       100000, 0},
      {"large answer", Stack::Get("/page/big"), 0, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      int fd = s.Dial();
      ASSERT_GE(fd, 0);
      const std::string bytes = c.head + std::string(c.send, 'a');
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
      size_t got = 0;
      char buf[16384];
      while (got < c.read) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      EXPECT_GE(got, c.read);
      // Give zolt the time to start on the request, then leave.
      std::this_thread::sleep_for(milliseconds(100));
      ::close(fd);
    }
  }
  s.ExpectServed();
  const int after = s.SettleFds(baseline);
  std::printf("[ fds      ] before %d, after %d\n", baseline, after);
  EXPECT_LE(after, baseline);
}

}  // namespace
}  // namespace zolt::e2e
