// End-to-end: the time limits of the front listeners are settings, and a
// transfer that a limit cuts is said on the general channel.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kFront = 18580;
constexpr int kBack = 18581;

// Each test has a loopback network of its own (ctest runs them side by
// side): zolt on .1, the backend on .2, the client on .3.
std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// zolt in front of the echo backend with the given extra settings.
class Stack {
 public:
  const std::string front, backend, client;  // zolt, the echo backend, the client

  Stack(int n, const std::string& settings)
      : front(Net(n, 1)), backend(Net(n, 2)), client(Net(n, 3)), dir_(MakeTempDir()) {
    WriteFile(dir_ + "/zolt.yml", "Routes:\n  \"" + front + ":" + std::to_string(kFront) + "->" +
                                      backend + ":" + std::to_string(kBack) +
                                      "\": shop.example\n" + settings);
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, backend, std::to_string(kBack)},
        dir_, dir_ + "/backend-out.txt", dir_ + "/backend-err.txt");
    EXPECT_TRUE(WaitForPort(backend, kBack, 10s));
    zolt_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir_,
                                      dir_ + "/stdout.txt", dir_ + "/stderr.txt");
    EXPECT_TRUE(WaitForPort(front, kFront, 10s));
  }
  ~Stack() {
    zolt_.reset();
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Log() const { return ReadFile(dir_ + "/default.log"); }
  // Waits for text in the general log.
  bool LogSays(const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> zolt_;
};

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// An upload that arrives in three pieces over about 1.6 seconds.
TEST(DeadlinesE2E, ReadTimeoutBoundsAWholeRequestAndSaysWhenItCuts) {
  constexpr size_t kPiece = 100000;
  struct Case {
    std::string setting;
    bool cut;
  };
  for (const Case& c : {Case{"ReadTimeout: 1\n", true}, Case{"ReadTimeout: 4s\n", false}}) {
    Stack s(95, c.setting);
    int fd = Connect(s.front, kFront, s.client);
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /upload HTTP/1.1\r\nHost: shop.example\r\nContent-Type: "
                "application/octet-stream\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(3 * kPiece) + "\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      SendAll(fd, std::string(kPiece, 'a'));
      if (i < 2) std::this_thread::sleep_for(800ms);
    }
    Reply r = Parse(ReadAll(fd, 10s));
    ::close(fd);
    if (c.cut) {
      // The client was too slow, not the backend: no 502 for it.
      EXPECT_NE(r.status, 502) << c.setting;
      EXPECT_NE(r.status, 200) << c.setting;
      EXPECT_TRUE(s.LogSays("ERR: ReadTimeout (1s) cut the request from " + s.client))
          << s.Log();
      EXPECT_NE(s.Log().find("for POST /upload after "), std::string::npos) << s.Log();
      EXPECT_NE(s.Log().find(" of 300000 body bytes had arrived"), std::string::npos) << s.Log();
    } else {
      EXPECT_EQ(r.status, 200) << c.setting;
      EXPECT_NE(r.body.find("Body-Bytes: 300000"), std::string::npos) << r.body;
      EXPECT_EQ(s.Log().find("ReadTimeout"), std::string::npos) << s.Log();
    }
  }
}

// A download of 33 MB by a client that reads nothing for 2.5 seconds.
TEST(DeadlinesE2E, WriteTimeoutBoundsAWholeResponseAndSaysWhenItCuts) {
  for (const auto& [setting, cut] : {std::pair{"WriteTimeout: 1s\n", true},
                                     std::pair{"WriteTimeout: 1m\n", false}}) {
    Stack s(96, setting);
    int fd = Connect(s.front, kFront, s.client);
    ASSERT_GE(fd, 0);
    SendAll(fd,
            "GET /page/big-download HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(2500ms);
    std::string raw = ReadAll(fd, 10s);
    ::close(fd);
    Reply r = Parse(raw);
    EXPECT_EQ(r.status, 200) << setting;
    const size_t whole = (33u << 20) + std::string(" MySQL Error").size();
    if (cut) {
      EXPECT_LT(r.body.size(), whole);
      EXPECT_TRUE(s.LogSays("ERR: WriteTimeout (1s) cut the response to " + s.client)) << s.Log();
      EXPECT_NE(s.Log().find("of GET /page/big-download after "), std::string::npos) << s.Log();
      EXPECT_NE(s.Log().find(" of " + std::to_string(whole) + " body bytes were sent"),
                std::string::npos)
          << s.Log();
    } else {
      EXPECT_EQ(r.body.size(), whole);
      EXPECT_EQ(s.Log().find("WriteTimeout"), std::string::npos) << s.Log();
    }
  }
}

}  // namespace
}  // namespace zolt::e2e
