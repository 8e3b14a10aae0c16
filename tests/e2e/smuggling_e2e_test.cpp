// End-to-end: requests whose framing is ambiguous or broken, each followed
// by a second request on the same connection. zolt must either refuse such
// a request (and close the connection) or read it exactly as it forwards
// it, so that the backend never sees a request boundary other than zolt's:
// no extra request, no split one, nothing hidden in a body.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

constexpr int kFront = 18380;
constexpr int kBack = 18381;
const std::string kZolt = "127.0.91.1";
const std::string kBackend = "127.0.91.2";
const std::string kClient = "127.0.91.3";

// A request line and header block that a backend would read as a request
// of its own if it ever took body bytes for the start of a message.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: shop.example\r\n\r\n";

std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

struct Probe {
  std::string name;
  // The probe's bytes; "@" stands for its own path.
  std::string head;
  std::string body;
  int refusal;    // the status it is refused with; 0: it is forwarded
  int bodyBytes;  // what the backend receives when it is forwarded
};

std::string Post(const std::string& fields) {
  return "POST @ HTTP/1.1\r\nHost: shop.example\r\n" + fields + "\r\n";
}

std::vector<Probe> Probes() {
  const std::string hello = Chunked("hello");
  const std::string hidden = Chunked(kSmuggled);
  return {
      // Content-Length beside Transfer-Encoding, in either order.
      {"length-and-chunked", Post("Content-Length: 6\r\nTransfer-Encoding: chunked\r\n"),
       "0\r\n\r\n" + kSmuggled, 400, 0},
      {"chunked-and-length", Post("Transfer-Encoding: chunked\r\nContent-Length: 6\r\n"),
       "0\r\n\r\n" + kSmuggled, 400, 0},
      {"identity-and-length", Post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n"),
       "hello" + kSmuggled, 400, 0},
      // Two lengths: the same value is one length, different ones are fatal.
      {"same-lengths", Post("Content-Length: 5\r\nContent-Length: 5\r\n"), "hello", 0, 5},
      {"same-lengths-listed", Post("Content-Length: 5, 5\r\n"), "hello", 0, 5},
      {"different-lengths", Post("Content-Length: 5\r\nContent-Length: 50\r\n"),
       "hello" + kSmuggled, 400, 0},
      {"signed-length", Post("Content-Length: +5\r\n"), "hello", 400, 0},
      {"overflowing-length", Post("Content-Length: 99999999999999999999999\r\n"), "hello", 400, 0},
      // Transfer-Encoding spelled in ways that some servers read as chunked
      // and others do not.
      {"chunked-blank", Post("Transfer-Encoding: chunked \r\n"), hello, 0, 5},
      {"chunked-tab", Post("Transfer-Encoding:\tchunked\r\n"), hello, 0, 5},
      {"chunked-case", Post("Transfer-Encoding: ChUnKeD\r\n"), hello, 0, 5},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n"), hidden, 400, 0},
      {"chunked-then-identity", Post("Transfer-Encoding: chunked, identity\r\n"), hidden, 400, 0},
      {"identity-line-then-chunked",
       Post("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"), hidden, 501, 0},
      {"gzip-then-chunked", Post("Transfer-Encoding: gzip, chunked\r\n"), hidden, 501, 0},
      {"blank-before-colon", Post("Transfer-Encoding : chunked\r\n"), hidden, 400, 0},
      {"chunked-in-http10",
       "POST @ HTTP/1.0\r\nHost: shop.example\r\nTransfer-Encoding: chunked\r\n"
       "Connection: keep-alive\r\n\r\n",
       hidden, 400, 0},
      {"folded-chunked", Post("Transfer-Encoding:\r\n chunked\r\n"), hello, 0, 5},
      // Chunk sizes that are not sizes.
      {"negative-chunk", Post("Transfer-Encoding: chunked\r\n"), "-5\r\nhello\r\n0\r\n\r\n", 400,
       0},
      {"overflowing-chunk", Post("Transfer-Encoding: chunked\r\n"),
       "1000000000000000005\r\nhello\r\n0\r\n\r\n", 400, 0},
      {"junk-chunk", Post("Transfer-Encoding: chunked\r\n"), "zz\r\nhello\r\n0\r\n\r\n", 400, 0},
      {"short-chunk", Post("Transfer-Encoding: chunked\r\n"), "3\r\nhello\r\n0\r\n\r\n", 400, 0},
      {"chunk-extension", Post("Transfer-Encoding: chunked\r\n"), "5;a=b\r\nhello\r\n0\r\n\r\n", 0,
       5},
      {"trailer", Post("Transfer-Encoding: chunked\r\n"), "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 0,
       5},
      {"length-in-trailer", Post("Transfer-Encoding: chunked\r\n"),
       "5\r\nhello\r\n0\r\nContent-Length: 40\r\n\r\n", 400, 0},
      // Line ends, folding and control characters.
      {"bare-lf", "GET @ HTTP/1.1\nHost: shop.example\n\n", "", 400, 0},
      {"bare-lf-in-fields", "GET @ HTTP/1.1\r\nHost: shop.example\nX-A: 1\r\n\r\n", "", 400, 0},
      {"folded-field", "GET @ HTTP/1.1\r\nHost: shop.example\r\nX-A: 1\r\n 2\r\n\r\n", "", 0, 0},
      {"nul-in-value",
       std::string("GET @ HTTP/1.1\r\nHost: shop.example\r\nX-A: 1\0 2\r\n\r\n", 49), "", 400, 0},
      {"cr-in-value", "GET @ HTTP/1.1\r\nHost: shop.example\r\nX-A: 1\r2\r\n\r\n", "", 400, 0},
      // Request lines.
      {"two-blanks", "GET  @ HTTP/1.1\r\nHost: shop.example\r\n\r\n", "", 400, 0},
      {"trailing-blank", "GET @ HTTP/1.1 \r\nHost: shop.example\r\n\r\n", "", 400, 0},
      {"tab-separator", "GET\t@ HTTP/1.1\r\nHost: shop.example\r\n\r\n", "", 400, 0},
      {"no-version", "GET @\r\nHost: shop.example\r\n\r\n", "", 400, 0},
      {"lower-case-version", "GET @ http/1.1\r\nHost: shop.example\r\n\r\n", "", 400, 0},
      {"version-2", "GET @ HTTP/2.0\r\nHost: shop.example\r\n\r\n", "", 400, 0},
      {"blank-in-target", "GET @ x HTTP/1.1\r\nHost: shop.example\r\n\r\n", "", 400, 0},
      {"two-hosts", "GET @ HTTP/1.1\r\nHost: shop.example\r\nHost: other.example\r\n\r\n", "", 400,
       0},
      {"host-with-path", "GET @ HTTP/1.1\r\nHost: shop.example/x\r\n\r\n", "", 400, 0},
  };
}

std::string Replace(std::string text, const std::string& path) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    text.replace(at, 1, path);
  }
  return text;
}

TEST(SmugglingE2E, AmbiguousFramingIsRefusedOrReadAsForwarded) {
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/zolt.yml", "Routes:\n  \"" + kZolt + ":" + std::to_string(kFront) + "->" +
                                   kBackend + ":" + std::to_string(kBack) + "\": shop.example\n");
  auto backend = std::make_unique<Process>(
      std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, kBackend, std::to_string(kBack)},
      dir, dir + "/backend-out.txt", dir + "/backend.txt");
  ASSERT_TRUE(WaitForPort(kBackend, kBack, std::chrono::seconds(10)));
  auto zolt = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir,
                                        dir + "/stdout.txt", dir + "/stderr.txt");
  ASSERT_TRUE(WaitForPort(kZolt, kFront, std::chrono::seconds(10)));

  const auto probes = Probes();
  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    SCOPED_TRACE(p.name);
    const std::string path = "/probe" + std::to_string(i);
    const std::string next = "/next" + std::to_string(i);
    const std::string bytes = Replace(p.head, path) + p.body + "GET " + next +
                              " HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n";
    const size_t logged = ReadFile(dir + "/backend.txt").size();
    std::string rest;
    const auto start = std::chrono::steady_clock::now();
    const auto replies =
        ParseAll(ExchangeRaw(kZolt, kFront, bytes, kClient, std::chrono::seconds(10)), &rest);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    const std::string log = ReadFile(dir + "/backend.txt").substr(logged);
    if (p.refusal != 0) {
      EXPECT_EQ(replies.size(), 1u) << rest;
      if (replies.empty()) continue;
      EXPECT_EQ(replies[0].status, p.refusal);
      EXPECT_EQ(replies[0].Get("Connection"), "close");
      EXPECT_EQ(log.find(path + " "), std::string::npos) << log;
    } else {
      EXPECT_EQ(replies.size(), 2u) << rest;
      if (replies.size() < 2) continue;
      EXPECT_EQ(replies[0].status, 200);
      EXPECT_NE(replies[0].body.find(" " + path + "\n"), std::string::npos) << replies[0].body;
      EXPECT_NE(replies[0].body.find("Body-Bytes: " + std::to_string(p.bodyBytes) + "\n"),
                std::string::npos)
          << replies[0].body;
      EXPECT_EQ(replies[1].status, 200);
      EXPECT_NE(replies[1].body.find("GET " + next + "\n"), std::string::npos) << replies[1].body;
      EXPECT_EQ(CountOf(log, path + " "), 1u) << log;
      EXPECT_EQ(CountOf(log, next + " "), 1u) << log;
    }
    EXPECT_TRUE(rest.empty()) << rest;
    EXPECT_EQ(log.find("smuggled"), std::string::npos) << log;
    // Whatever zolt sent on was one well-formed request each time.
    EXPECT_EQ(log.find("code 400"), std::string::npos) << log;
  }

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
