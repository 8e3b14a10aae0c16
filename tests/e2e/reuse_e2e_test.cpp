// End-to-end: backend connections are used again only when that cannot put
// one client's bytes in front of another client's request. The backend has
// the faults of real ones (it answers without reading a body, switches
// protocols unasked, answers early and closes, drops idle connections) and
// logs the raw bytes of each connection, so the test can see what preceded
// every request.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

constexpr int kFront = 18390;
constexpr int kBack = 18391;
const std::string kZolt = "127.0.92.1";
const std::string kBackend = "127.0.92.2";
const std::string kAttacker = "127.0.92.3";
const std::string kVictim = "127.0.92.4";

// A request hidden in a body, its last header line left open so that the
// next request written behind it would become that header's value.
const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: shop.example\r\nX-Dangling: ";

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: shop.example\r\nContent-Type: text/plain\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The raw bytes of every backend connection so far.
std::vector<std::string> BackendConnections(const std::string& dir) {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    const std::string path = dir + "/conn-" + std::to_string(n) + ".log";
    if (!std::filesystem::exists(path)) break;
    out.push_back(ReadFile(path));
  }
  return out;
}

struct Case {
  std::string name;
  std::string first;   // the first client's bytes
  int firstStatus;     // what the first client gets
  std::string marker;  // a text of the first client's that no later request's connection may hold
  std::chrono::milliseconds pause;  // between the two clients
  bool victimPosts;                 // the second client's request has a body (it cannot be retried)
};

TEST(BackendReuseE2E, NoClientsBytesPrecedeAnotherClientsRequest) {
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/zolt.yml", "Routes:\n  \"" + kZolt + ":" + std::to_string(kFront) + "->" +
                                   kBackend + ":" + std::to_string(kBack) + "\": shop.example\n");
  auto backend = std::make_unique<Process>(
      std::vector<std::string>{ZOLT_PYTHON, ZOLT_REUSE_BACKEND, kBackend, std::to_string(kBack)},
      dir, dir + "/backend-out.txt", dir + "/backend.txt");
  ASSERT_TRUE(WaitForPort(kBackend, kBack, std::chrono::seconds(10)));
  auto zolt = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir,
                                        dir + "/stdout.txt", dir + "/stderr.txt");
  ASSERT_TRUE(WaitForPort(kZolt, kFront, std::chrono::seconds(10)));
  // Warm up, then count zolt's descriptors with no backend connection kept.
  EXPECT_EQ(Exchange(kZolt, kFront,
                     "GET /warm HTTP/1.1\r\nHost: shop.example\r\n"
                     "Connection: close\r\n\r\n")
                .status,
            200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int fdsAtStart = OpenFds(zolt->pid());
  ASSERT_GT(fdsAtStart, 0);

  const std::string filler(4 << 20, 'F');
  const std::vector<Case> cases = {
      {"body-left-unread", Post("/ignore-body", kHidden), 200, "hidden",
       std::chrono::milliseconds(0), false},
      {"body-left-unread-then-post", Post("/ignore-body", kHidden), 200, "hidden",
       std::chrono::milliseconds(0), true},
      {"switched-protocols",
       "GET /upgrade HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n", 502, "/upgrade",
       std::chrono::milliseconds(0), false},
      {"early-answer-and-close", Post("/early-413", filler), 413, "/early-413",
       std::chrono::milliseconds(0), false},
      // A connection the backend closed while it was idle is not used.
      {"closed-while-idle",
       "GET /plain HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n", 200, "",
       std::chrono::milliseconds(700), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Reply first =
        Parse(ExchangeRaw(kZolt, kFront, c.first, kAttacker, std::chrono::seconds(10)));
    EXPECT_EQ(first.status, c.firstStatus) << first.body;
    std::this_thread::sleep_for(c.pause);

    const std::string path = "/victim-" + std::to_string(i);
    const std::string victim =
        c.victimPosts
            ? Post(path, "hello")
            : "GET " + path + " HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n";
    const Reply second = Exchange(kZolt, kFront, victim, kVictim);
    EXPECT_EQ(second.status, 200);
    EXPECT_FALSE(second.Has("X-Smuggled"));
    // The backend read the second client's request as that client sent it.
    EXPECT_NE(second.body.find(" path=" + path), std::string::npos) << second.body;

    // Whatever connection carried it holds nothing of the first client's.
    bool found = false;
    for (const std::string& conn : BackendConnections(dir)) {
      const size_t at = conn.find(c.victimPosts ? "POST " + path + " " : "GET " + path + " ");
      if (at == std::string::npos) continue;
      found = true;
      if (!c.marker.empty()) {
        EXPECT_EQ(conn.find(c.marker), std::string::npos) << conn;
      }
      EXPECT_EQ(conn.find("\r\n\r\n" + filler.substr(0, 16)), std::string::npos);
    }
    EXPECT_TRUE(found);
  }

  // A client still sending its body gets the backend's early answer at
  // once, not after its own deadline.
  {
    SCOPED_TRACE("early answer to a slow client");
    const int fd = Connect(kZolt, kFront, kAttacker);
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /early-401 HTTP/1.1\r\nHost: shop.example\r\nContent-Type: text/plain\r\n"
        "Content-Length: " +
        std::to_string(filler.size()) + "\r\n\r\n";
    const std::string part = head + filler.substr(0, 100000);
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    const auto start = std::chrono::steady_clock::now();
    std::string raw;
    while (raw.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 4000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(Parse(raw).status, 401) << raw;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }

  // The backend drops idle connections; zolt notices and closes its ends
  // without waiting for another request.
  int fds = -1;
  for (int tries = 0; tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fds = OpenFds(zolt->pid());
    if (fds <= fdsAtStart) break;
  }
  EXPECT_EQ(fds, fdsAtStart);

  zolt.reset();
  const std::string err = ReadFile(dir + "/stderr.txt");
  EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  backend.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace zolt::e2e
