// End-to-end monitor mode and exclusions: the real zolt binary in front of
// the echo backend on loopback. What reaches the backend, what the attack
// and suspect logs say, and what is still refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"

namespace zolt::e2e {
namespace {

// Sends raw requests through the zolt binary to an echo backend and judges each by two traces: the
// answer, which is either the block page or an echo of what the backend received, and the log
// files in the test's directory. A Stack owns that directory and both processes; the free
// functions build requests and read the echo. Answers can be checked at once, but logs are written
// later by other threads, so a test must call WaitForText before it reads or counts log lines.
constexpr int kFront = 18231;
constexpr int kBack = 18232;

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// zolt on 127.0.N.1 for shop.example and blog.example, the backend on .2;
// clients send from .3 unless a test says otherwise.
class Stack {
 public:
  // The extra text follows the routes, so it must be complete top-level YAML lines. One route
  // carries both hosts, so rules limited to a host can be tried against the other with the same
  // backend.
  Stack(int n, const std::string& extraConfig) : n_(n), dir_(MakeTempDir()) {
    WriteFile(dir_ + "/zolt.yml", "Routes:\n  \"" + Net(n, 1) + ":" + std::to_string(kFront) +
                                      "->" + Net(n, 2) + ":" + std::to_string(kBack) +
                                      "\": shop.example, blog.example\n" + extraConfig);
    // The backend's error output goes to backend.txt, which tests read to see which requests
    // reached it.
    backend_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT,
                                                                  Net(n, 2), std::to_string(kBack)},
                                         dir_, dir_ + "/backend-out.txt", dir_ + "/backend.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 2), kBack, std::chrono::seconds(10)));
    // Runs in dir_, where it finds zolt.yml and leaves the logs that File() reads.
    zolt_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir_,
                                      dir_ + "/stdout.txt", dir_ + "/stderr.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 1), kFront, std::chrono::seconds(10)));
  }
  // The order matters: zolt is let go before its error output is read, so reports made while it
  // stops can be included, and the directory goes last because both processes have files in it.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Stack() {
    zolt_.reset();
    const std::string err = ReadFile(dir_ + "/stderr.txt");
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The from argument is the last part of the client's address, so a test can send as a
  // blacklisted client.
  Reply Send(const std::string& request, int from = 3) const {
    return Exchange(Net(n_, 1), kFront, request, Net(n_, from));
  }
  std::string File(const std::string& name) const { return ReadFile(dir_ + "/" + name); }
  // Log lines are written by each channel's own thread, a moment after the
  // answer: waits until the file holds text.
  bool WaitForText(const std::string& name, const std::string& text) const {
    // Uses the steady clock, so a change of the system time cannot stretch or cut the 5 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // Looked for before the deadline is checked, so the file is read at least once. The whole
      // file is read again each round, and one that is empty so far just means another round.
      if (File(name).find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  int n_;
  std::string dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> zolt_;
};

// X-Echo-Body asks the backend to include the body in its answer, which EchoedBody needs. Nothing
// is added to describe the body, so the caller must pass a matching Content-Length or
// Transfer-Encoding, each header line ending in CRLF.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "",
                    const std::string& host = "shop.example") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nX-Echo-Body: 1\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

std::string EchoedBody(const Reply& r) {
  const size_t at = r.body.find("\nBody:\n");
  return at == std::string::npos ? "<no body echoed>" : r.body.substr(at + 7);
}

// Needs both the block page and the absence of Body-Bytes, which echoed answers contain. The
// status is not looked at, so a failure elsewhere cannot pass for a block by its code alone.
bool Blocked(const Reply& r) {
  return r.ok && r.body.find("<h4>Your request was terminated.</h4>") != std::string::npos &&
         r.body.find("Body-Bytes") == std::string::npos;
}

bool Forwarded(const Reply& r, const std::string& requestLine) {
  // The echo starts with the request line, and the newline added here makes the match exact: "POST
  // /f" does not match an echo of "POST /form".
  return r.ok && r.status == 200 && r.body.rfind(requestLine + "\n", 0) == 0;
}

TEST(DetectOnlyE2E, AttacksReachTheBackendUnchangedAndAreReportedAsLetThrough) {
  // The blacklist is there to show that monitor mode relaxes detections but not refusals by
  // address.
  Stack s(231, "DetectOnly: true\nIP:\n  Blacklist: [\"" + Net(231, 4) + "\"]\n");
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";

  // An attack in the query; a query the sanitizer would rewrite.
  Reply q = s.Send(Request("GET", "/x?q=%3Cscript%3E&v=1", ""));
  EXPECT_TRUE(Forwarded(q, "GET /x?q=%3Cscript%3E&v=1")) << q.body;
  Reply v = s.Send(Request("GET", "/s?v=1%3C2&b=1", ""));
  EXPECT_TRUE(Forwarded(v, "GET /s?v=1%3C2&b=1")) << v.body;

  // An attack in a form body, which would also be re-encoded: the body, its
  // length and its order go on as sent.
  const std::string body = "b=2&a=union+sel&a=ect+1";
  // The body is 23 bytes. Neither value of a holds the attack alone; joined, "union sel" and "ect
  // 1" read "union select 1". An unchanged echo shows that the fields were not merged or reordered
  // on the way.
  Reply f = s.Send(Request("POST", "/f", form + "Content-Length: 23\r\n", body));
  EXPECT_TRUE(Forwarded(f, "POST /f")) << f.body;
  EXPECT_EQ(EchoedBody(f), body);
  // Comparing with a list of one also fails if the header was sent twice.
  EXPECT_EQ(EchoedHeader(f.body, "Content-Length"), std::vector<std::string>{"23"});

  // A request with findings in two checks: both are reported.
  Reply both = s.Send(Request("POST", "/g?q=%3Cscript%3E", form + "Content-Length: 19\r\n",
                              "a=union+sel&a=ect+1"));
  EXPECT_TRUE(Forwarded(both, "POST /g?q=%3Cscript%3E")) << both.body;

  ASSERT_TRUE(s.WaitForText("attacks.log", "by HTML=[<script] +"));
  ASSERT_TRUE(s.WaitForText("suspicious.log", "SANITIZE on URL"));
  const std::string attacks = s.File("attacks.log");
  // Every line says so: URL (twice) and FORM (twice).
  EXPECT_EQ(CountOf(attacks, "-- ATTACK on URL by HTML=[<script] +"), 2u) << attacks;
  EXPECT_EQ(CountOf(attacks, "-- ATTACK on FORM by "), 2u) << attacks;
  // Two lines on URL, from the first and the last request, and two on FORM, from the two posts.
  // The request with v=1%3C2 adds none, as it is reported in the suspect log instead.
  EXPECT_EQ(CountOf(attacks, " [let through]"), 4u) << attacks;
  EXPECT_NE(s.File("suspicious.log").find(" [let through]"), std::string::npos)
      << s.File("suspicious.log");

  // Not detections: a blacklisted client and an unknown host are refused.
  EXPECT_TRUE(Blocked(s.Send(Request("GET", "/secret", ""), 4)));
  ASSERT_TRUE(s.WaitForText("attacks.log", "by IP=[banned " + Net(231, 4) + "] +100p"));
  Reply unknown = s.Send(Request("GET", "/secret", "", "", "nowhere.example"));
  EXPECT_EQ(unknown.status, 404);
  // Both refused requests asked for /secret, so one search covers the blacklisted client and the
  // unknown host.
  EXPECT_EQ(s.File("backend.txt").find("/secret"), std::string::npos) << s.File("backend.txt");
  const std::string after = s.File("attacks.log");
  // Still 4 after the refusals, so their log lines do not claim that the request was let through.
  EXPECT_EQ(CountOf(after, " [let through]"), 4u) << after;
}

// Three rules, each tried with a request it exempts and with others that differ in one condition,
// such as the host, field, sample or path. A rule must lift its own finding and leave every other
// finding in the same request able to block.
TEST(ExclusionsE2E, ExemptFindingsPassAndOthersStillBlock) {
  Stack s(232,
          "Exclusions:\n"
          "  - Host: shop.example\n"
          "    Field: GET:q\n"
          "  - Host: blog.example\n"
          "    Sample: \"<script\"\n"
          "  - Host: shop.example\n"
          "    Path: /api/\n"
          "    Field: COOKIE:session\n");
  // The attack sits in the session cookie, the field that the third rule exempts for shop.example
  // under /api/.
  const std::string sql = "Cookie: session=union select 1\r\n";
  struct Case {
    std::string label;
    std::string request;
    bool passes;
  };
  // In "both fields" q is exempt but the script in n still blocks. In "dot segments" the path
  // decodes to /api/../admin, which resolves to /admin, so a prefix match on the raw text would
  // wrongly exempt it.
  const Case cases[] = {
      {"field only", Request("GET", "/search?q=union+select+1&n=2", ""), true},
      {"field only: another field", Request("GET", "/search?q=1&n=union+select+1", ""), false},
      {"field only: both fields", Request("GET", "/search?q=union+select+1&n=%3Cscript%3E", ""),
       false},
      {"field only: another host", Request("GET", "/search?q=union+select+1", "", "", "blog.example"),
       false},
      {"sample only", Request("GET", "/p?c=%3Cscript%3E", "", "", "blog.example"), true},
      {"sample only: in the path too", Request("GET", "/%3Cscript%3E", "", "", "blog.example"), true},
      {"sample only: another sample in the same field",
       Request("GET", "/p?c=%3Cscript%3E+union+select+1", "", "", "blog.example"), false},
      {"sample only: another host", Request("GET", "/p?c=%3Cscript%3E", ""), false},
      {"host and path prefix", Request("GET", "/api/v1/items", sql), true},
      {"host and path prefix: another path", Request("GET", "/web/items", sql), false},
      {"host and path prefix: dot segments", Request("GET", "/api/%2E%2E/admin", sql), false},
      {"host and path prefix: another host",
       Request("GET", "/api/v1/items", sql, "", "blog.example"), false},
      {"host and path prefix: another cookie",
       Request("GET", "/api/v1/items", "Cookie: session=1; pref=union select 1\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = s.Send(c.request);
    if (c.passes) {
      // An answer from the backend is enough here; the request line is not compared.
      EXPECT_TRUE(r.ok && r.status == 200 && r.body.find("Body-Bytes") != std::string::npos)
          << r.body;
    } else {
      EXPECT_TRUE(Blocked(r)) << r.body;
    }
  }
  // Only what blocked is in the attack log: four plus five.
  ASSERT_TRUE(s.WaitForText("attacks.log", "ATTACK on COOKIE"));
  // Gives late lines time to arrive, so that one line too many would also show in the count. Nine
  // cases expect a block, and each must log exactly one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CountOf(s.File("attacks.log"), "-- ATTACK on "), 9u) << s.File("attacks.log");
  // The rules are listed at start-up in the names the log uses, so the field configured as GET:q
  // appears as URL:q.
  EXPECT_NE(s.File("default.log").find("-- Exclusions in force: 1) Host shop.example, Field URL:q; "
                                       "2) Host blog.example, Sample <script; 3) Host "
                                       "shop.example, Path /api/, Field COOKIE:session"),
            std::string::npos)
      << s.File("default.log");
}

// Sends the body as a single chunk: its size in hex, the data, then the zero chunk that ends it. A
// body of 48 bytes starts with "30". It must not be empty, because a chunk of size 0 would already
// end the message.
std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// JSON bodies and the plain fields of uploads through the proxy: a body
// that passes reaches the backend byte for byte, however it was framed.
TEST(BodyInspectionE2E, JSONAndMultipartFields) {
  Stack s(233, "InspectJSON: true\nInspectMultipart: true\n");
  const std::string json = "Content-Type: application/json\r\n";
  const std::string clean = R"({"user": {"name": "O'Brien"}, "items": ["a", 2]})";
  // The apostrophe in the name must not count as an attack, and the echo is compared with the body
  // without its chunk framing.
  Reply c = s.Send(Request("POST", "/api", json + "Transfer-Encoding: chunked\r\n", Chunked(clean)));
  EXPECT_TRUE(Forwarded(c, "POST /api")) << c.body;
  EXPECT_EQ(EchoedBody(c), clean);

  const std::string attack = R"({"user": {"name": "\u003cscript\u003e"}})";
  EXPECT_TRUE(Blocked(s.Send(Request("POST", "/api", json + "Content-Length: " +
                                                         std::to_string(attack.size()) + "\r\n",
                                     attack))));
  // Cut off in the middle, so it cannot be parsed. Such a body is passed on unchanged and noted in
  // the suspect log, not blocked.
  const std::string invalid = R"({"user": )";
  Reply i = s.Send(Request("POST", "/api", json + "Content-Length: " +
                                               std::to_string(invalid.size()) + "\r\n",
                           invalid));
  EXPECT_TRUE(Forwarded(i, "POST /api")) << i.body;
  EXPECT_EQ(EchoedBody(i), invalid);

  // The part has a name but no filename, which makes it a plain field and not a file. The boundary
  // XyZ must match the one in the Content-Type header below.
  const std::string upload = "--XyZ\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\n"
                             "<script>alert(1)</script>\r\n--XyZ--\r\n";
  EXPECT_TRUE(Blocked(s.Send(Request(
      "POST", "/up",
      "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
          std::to_string(upload.size()) + "\r\n",
      upload))));

  // Findings in multipart fields are logged under FORM, like those of ordinary forms. The JSON
  // attack was sent and answered before the upload, so its line is looked for without another
  // wait.
  ASSERT_TRUE(s.WaitForText("attacks.log", "-- ATTACK on FORM by "));
  EXPECT_NE(s.File("attacks.log").find("-- ATTACK on JSON by HTML=[<script] +"), std::string::npos)
      << s.File("attacks.log");
  EXPECT_TRUE(s.WaitForText("suspicious.log", "JSON body is not valid JSON ("));
}

}  // namespace
}  // namespace zolt::e2e
