// End-to-end: every refusal leaves one line on its channel and counts once
// in zolt_refused_requests_total under its reason; a request body that
// breaks off on the client's side is logged as the client's failure, never
// as the backend's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

using namespace std::chrono_literals;

// Each test picks its own N for the 127.0.N.x addresses (190, 191, 192), so these ports can be the
// same in every stack without two stacks meeting on one address and port.
constexpr int kFront = 18960;
constexpr int kBack = 18961;
constexpr int kAdmin = 18962;
constexpr int kDeadBack = 18963;  // nothing listens here

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// zolt on 127.0.N.1 (admin listener on the same address) in front of the
// echo backend on .2 for a.example; b.example's backend is down. The client
// is .3.
class Stack {
 public:
  // Public because the expected log lines name the client's address. The constructor's body builds
  // the routes from front, which the initialiser list has set by then.
  const std::string front, client;

  // The checks here are EXPECT, since gtest's ASSERT macros cannot be used in a constructor. A
  // failed wait is recorded as a failure and the test still goes on.
  Stack(int n, const std::string& settings)
      : front(Net(n, 1)), client(Net(n, 3)), dir_(MakeTempDir()) {
    const std::string route = front + ":" + std::to_string(kFront) + "->" + Net(n, 2) + ":";
    // The settings go in last, as further top-level YAML lines, so each has to end with its own
    // newline. The file must exist before zolt starts below.
    WriteFile(dir_ + "/zolt.yml", "Routes:\n  \"" + route + std::to_string(kBack) +
                                      "\": a.example\n  \"" + route + std::to_string(kDeadBack) +
                                      "\": b.example\nAdmin: " + front + ":" +
                                      std::to_string(kAdmin) + "\n" + settings);
    // The echo backend is started and awaited first, so that no request to a.example can meet a
    // port that is not open yet.
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, Net(n, 2), std::to_string(kBack)},
        dir_, dir_ + "/backend-out.txt", dir_ + "/backend-err.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 2), kBack, 10s));
    // zolt gets no arguments. It runs in dir_, where the configuration was just written and where
    // File() looks for the logs.
    zolt_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir_,
                                      dir_ + "/stdout.txt", dir_ + "/stderr.txt");
    EXPECT_TRUE(WaitForPort(front, kFront, 20s));
    // The admin listener needs its own wait: RunCases reads the metrics before it sends its first
    // request.
    EXPECT_TRUE(WaitForPort(front, kAdmin, 10s));
  }
  ~Stack() {
    const std::string err = ReadFile(dir_ + "/stderr.txt");
    // Sanitizer reports go to standard error, so one of them fails the test even when each reply
    // was as expected.
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    // Both process objects go before the directory that holds their output files is removed. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    zolt_.reset();
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Sends from the .3 address, which is what makes the log lines start with client.
  Reply Send(const std::string& raw) const { return Exchange(front, kFront, raw, client); }
  std::string File(const std::string& name) const { return ReadFile(dir_ + "/" + name); }
  // Waits until the file holds text.
  bool Says(const std::string& file, const std::string& text) const {
    // Up to 300 tries 10 ms apart, so about three seconds. The file is read whole each time, so a
    // line that was half written at one try is found at a later one.
    for (int i = 0; i < 300; ++i) {
      if (File(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The value of each sample line of /metrics, by its name and labels.
  std::map<std::string, double> Metrics() const {
    std::map<std::string, double> out;
    Reply r = Exchange(front, kAdmin,
                       "GET /metrics HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n", client);
    EXPECT_EQ(r.status, 200);
    size_t at = 0;
    while (at < r.body.size()) {
      size_t end = r.body.find('\n', at);
      // A last line without a newline ends at the end of the body; at then passes the size and the
      // loop stops.
      if (end == std::string::npos) end = r.body.size();
      std::string line = r.body.substr(at, end - at);
      at = end + 1;
      if (line.empty() || line[0] == '#') continue;
      // The last space divides name from value, because label values may hold spaces themselves.
      // From a line ending in {reason="csrf"} 1 the key is everything up to the closing brace and
      // the value is 1.
      size_t space = line.rfind(' ');
      out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> zolt_;
};

// Has to match the key that Metrics() cuts from a sample line character for character, quotes and
// braces included.
std::string Refused(const std::string& reason) {
  return "zolt_refused_requests_total{reason=\"" + reason + "\"}";
}

// The line of a file that holds text; "" when none does.
std::string LineWith(const std::string& file, const std::string& text) {
  // The first occurrence counts when several lines hold the text.
  const size_t at = file.find(text);
  if (at == std::string::npos) return "";
  // With no newline before the match, the line is the file's first and starts at 0.
  const size_t start = file.rfind('\n', at) == std::string::npos ? 0 : file.rfind('\n', at) + 1;
  // When no newline follows, find gives npos and the count is far too large; substr then stops at
  // the end of the file.
  return file.substr(start, file.find('\n', at) - start);
}

// One chunk with its size in hex, then the closing zero chunk: "a=abc" becomes
// "5\r\na=abc\r\n0\r\n\r\n". The data must not be empty, as a size of 0 would itself end the body.
std::string Chunked(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
}

// Cases run in order on one stack and its logs keep growing, so line must be a text that no other
// case on that stack produces.
struct Case {
  const char* name;
  std::string request;
  int status;
  std::string file;    // the channel's file
  std::string line;    // what the line holds
  std::string reason;  // the only reason whose count moves, by one
  bool emptyBody = false;
};

// Compares the counters before and after each request. A failed ASSERT leaves this function, so
// the cases after it do not run, but the calling test continues.
void RunCases(const Stack& s, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const, because the comparison below looks series up with operator[].
    auto before = s.Metrics();
    Reply r = s.Send(c.request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.emptyBody) {
      EXPECT_EQ(r.body, "");
    }
    // The line may reach the file after the reply reaches the client, so this wait comes before
    // the checks that read each file just once.
    ASSERT_TRUE(s.Says(c.file, c.line)) << c.file << ":\n" << s.File(c.file);
    // One line, and only on its own channel.
    EXPECT_EQ(CountOf(s.File(c.file), c.line), 1u) << s.File(c.file);
    for (const char* other : {"default.log", "suspicious.log", "attacks.log"}) {
      if (other != c.file) {
        EXPECT_EQ(s.File(other).find(c.line), std::string::npos) << other;
      }
    }
    auto after = s.Metrics();
    for (const auto& [series, value] : after) {
      if (series.rfind("zolt_refused_requests_total", 0) != 0) continue;
      // A series that was not there before reads as 0 through before[series], so the first refusal
      // under a reason is a step from 0 to 1. Every other reason must show a step of 0.
      EXPECT_EQ(value - before[series], series == Refused(c.reason) ? 1 : 0) << series;
    }
    // Without this, a reason missing from the metrics would go unnoticed, as the loop would have
    // no series to compare.
    EXPECT_TRUE(after.contains(Refused(c.reason)));
  }
}

TEST(RefusalsE2E, EachRefusalLeavesOneLineOnItsChannelAndCountsOnce) {
  // ReadTimeout sets the 408 case's wait. DELETE is listed so that its case is about the body and
  // not about the method.
  Stack s(190, "ReadTimeout: 3s\nMethods: [GET, POST, HEAD, DELETE]\n");
  const std::string client = s.client;
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // 10485761 bytes; with "a=" in front the form is 10485763 bytes, three over the limit named in
  // the expected line.
  const std::string big(10 * 1024 * 1024 + 1, 'a');
  // headers is empty or whole lines, each with its CRLF. Content-Length is taken from the body, so
  // these requests are refused for their content and not for a wrong length.
  auto post = [](const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: a.example\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // The body comes already framed, which lets a case pass broken framing as well as the output of
  // Chunked().
  auto chunked = [](const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: a.example\r\n" + headers +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + body;
  };
  // Many of these refusals answer 200, so the status cannot tell them from a request that passed;
  // the log line and the counter do. In the bad_chunked case the chunk "5" is whole and "zz" is no
  // hex size. The slow form announces 100 bytes and sends 5, so the deadline ends it.
  const std::vector<Case> cases = {
      {"GET with a body",
       "GET /g HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       200, "suspicious.log",
       client + " -- REFUSED body_not_allowed -- GET /g: PAYLOAD check: GET method payload should "
                "be empty",
       "body_not_allowed"},
      {"DELETE with a body",
       "DELETE /d HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       200, "suspicious.log",
       client + " -- REFUSED body_not_allowed -- DELETE /d: PAYLOAD check: DELETE method payload "
                "should be empty",
       "body_not_allowed"},
      {"form over 10 MB", post("/big", form, "a=" + big), 200, "suspicious.log",
       client + " -- REFUSED form_too_large -- POST /big: POST check: ParseForm() failed: form body "
                "larger than 10485760 bytes",
       "form_too_large"},
      {"chunked form over 10 MB", chunked("/bigc", form, Chunked("a=" + big)), 200,
       "suspicious.log",
       client + " -- REFUSED form_too_large -- POST /bigc: POST check: ParseForm() failed: form "
                "body larger than 10485760 bytes",
       "form_too_large"},
      {"form that does not decode", post("/bad", form, "a=%zz"), 200, "suspicious.log",
       client + " -- REFUSED bad_form -- POST /bad: POST check: ParseForm() failed: ", "bad_form"},
      {"upload without a boundary",
       post("/up", "Content-Type: multipart/form-data; charset=utf-8\r\n", "x"), 200,
       "suspicious.log",
       client + " -- REFUSED bad_upload -- POST /up: POST check: checkUPLOAD() failed: ",
       "bad_upload"},
      {"the certificate manager's trigger",
       "GET /t HTTP/1.1\r\nHost: a.example\r\nX-Autocert: Trigger\r\nConnection: close\r\n\r\n", 200,
       "suspicious.log",
       client + " -- REFUSED autocert_trigger -- GET /t: the certificate manager's trigger header",
       "autocert_trigger"},
      {"two Host lines",
       "GET /h HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\nConnection: close\r\n\r\n", 400,
       "suspicious.log", " -- REFUSED bad_request -- GET /h: missing, repeated or malformed Host (400)",
       "bad_request"},
      {"header over the limit",
       "GET /x HTTP/1.1\r\nHost: a.example\r\nX-Big: " + std::string(1000001, 'b') +
           "\r\nConnection: close\r\n\r\n",
       431, "suspicious.log", " -- REFUSED header_too_large -- ", "header_too_large"},
      {"unknown host", "GET /u HTTP/1.1\r\nHost: c.example\r\nConnection: close\r\n\r\n", 404,
       "attacks.log", client + " -- ATTACK on DOMAIN by DOMAIN=[c.example]", "unknown_host"},
      {"fatal leak", "GET /page/leak HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n", 200,
       "default.log",
       "ERR: REFUSED leak -- " + client + " GET /page/leak: Fatal leaking of: [", "leak", true},
      {"form whose chunked framing breaks", chunked("/fc", form, "5\r\na=abc\r\nzz\r\n"), 400,
       "default.log", "CLIENT REQUEST: bad chunk -- http://a.example/fc", "bad_chunked"},
      {"form that arrives too slowly",
       "POST /slow HTTP/1.1\r\nHost: a.example\r\n" + form +
           "Content-Length: 100\r\nConnection: close\r\n\r\na=abc",
       408, "default.log", "CLIENT REQUEST: i/o timeout -- http://a.example/slow", "body_too_slow"},
  };
  RunCases(s, cases);
  // The deadline's own line stays as it was.
  EXPECT_TRUE(s.Says("default.log", "ERR: ReadTimeout (3s) cut the request from " + client))
      << s.File("default.log");
}

// The client gets an empty 200; the attack channel has the record, and the
// refusal counts as csrf.
TEST(RefusalsE2E, ACSRFFailureIsReportedAndCounted) {
  Stack s(191, "CSRFSecret: on\n");
  // "a=b" is a well-formed form of 3 bytes, so the missing token is what is left to refuse.
  RunCases(s, {{"POST without a token",
                "POST /c HTTP/1.1\r\nHost: a.example\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: 3\r\nConnection: "
                "close\r\n\r\na=b",
                200, "attacks.log", s.client + " -- ATTACK on CSRF by CSRF=[bad csrf] +10p -- csrf",
                "csrf", true}});
}

// A body that streams to the backend and breaks off on the client's side
// is the client's failure: a "CLIENT REQUEST" line, no "BACKEND RESPONSE"
// line, no backend error. A backend that is down still is the backend's.
TEST(RefusalsE2E, ABrokenClientBodyIsTheClientsFaultNotTheBackends) {
  // The short deadline keeps the "too slow" row to about a second.
  Stack s(192, "ReadTimeout: 1s\n");
  // Both bodies are text/plain, not forms, so they stream to the backend instead of being parsed
  // as a form first.
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::string line;
  } rows[] = {
      {"broken chunked framing",
       "POST /stream HTTP/1.1\r\nHost: a.example\r\nContent-Type: text/plain\r\nTransfer-Encoding: "
       "chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\nzz\r\n",
       400, "CLIENT REQUEST: bad chunk -- http://a.example/stream"},
      {"too slow",
       "POST /trickle HTTP/1.1\r\nHost: a.example\r\nContent-Type: text/plain\r\nContent-Length: "
       "100\r\nConnection: close\r\n\r\nhello",
       408, "CLIENT REQUEST: i/o timeout -- http://a.example/trickle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto before = s.Metrics();
    Reply r = s.Send(row.request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, row.status);
    ASSERT_TRUE(s.Says("default.log", row.line)) << s.File("default.log");
    EXPECT_EQ(CountOf(s.File("default.log"), row.line), 1u);
    auto after = s.Metrics();
    for (const auto& [series, value] : after) {
      // Backend errors may have several series. One that first appears after the request is
      // compared with 0, so a new error fails here too.
      if (series.rfind("zolt_backend_errors_total", 0) == 0) {
        EXPECT_EQ(value, before[series]) << series;
      }
    }
  }
  // Has to come before the b.example request, which writes a "BACKEND RESPONSE" line to this same
  // log.
  EXPECT_EQ(s.File("default.log").find("BACKEND RESPONSE"), std::string::npos)
      << s.File("default.log");

  // The backend's own failure keeps its line.
  Reply r = s.Send("GET /down HTTP/1.1\r\nHost: b.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r.ok);
  // b.example is routed to kDeadBack, where the connection fails, hence the 502.
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(s.Says("default.log", "BACKEND RESPONSE: dial tcp "));
  // Looks within the one line, so that the dial error and the URL are shown to belong together.
  EXPECT_NE(LineWith(s.File("default.log"), "BACKEND RESPONSE: dial tcp ").find(
                " -- http://b.example/down"),
            std::string::npos)
      << s.File("default.log");
  EXPECT_EQ(s.File("default.log").find("CLIENT REQUEST: dial tcp"), std::string::npos);
}

}  // namespace
}  // namespace zolt::e2e
