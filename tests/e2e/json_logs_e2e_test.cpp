// End-to-end: request IDs and the two JSON log files. A finding's JSON line
// names the request (ID, client, host, method, path) and the field it was
// made in; the access line tells what became of every request; the blocking
// page, the backend and both files agree on the ID; SIGUSR1 reopens the
// files after a rename.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolt::e2e {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFront = 18851;
constexpr int kBack = 18852;
constexpr int kDeadBack = 18853;    // nothing listens there
constexpr int kOtherFront = 18861;  // and 18862, 18863, for a second stack on a net

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// zolt on 127.0.N.1 in a temporary working directory: a.example served by
// the echo backend on .2, down.example by a backend that is not there.
class Stack {
 public:
  // front: the port of zolt; the backend's is the next one.
  Stack(int n, const std::string& settings, int front = kFront) : n_(n), front_(front) {
    Configure(settings);
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, Net(n, 2),
                                 std::to_string(front_ + 1)},
        dir_.path(), dir_.path() + "/backend-out.txt", dir_.path() + "/backend-err.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 2), front_ + 1, 10s));
    zolt_ = std::make_unique<testing::Process>(ZOLT_BINARY, std::vector<std::string>{},
                                               "stdout.txt", "stderr.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 1), front_, 10s));
  }

  // The configuration file with the routes and settings, dated well
  // before zolt starts: the watcher reloads a file only when its time
  // moves past its own start, or on SIGHUP.
  void Configure(const std::string& settings) const {
    WriteFile("zolt.yml", "Routes:\n  \"" + Front() + "->" + Net(n_, 2) + ":" +
                              std::to_string(front_ + 1) + "\": a.example\n  \"" + Front() + "->" +
                              Net(n_, 2) + ":" + std::to_string(front_ + 2) + "\": down.example\n" +
                              settings);
    struct utimbuf old {};
    old.actime = old.modtime = ::time(nullptr) - 100;
    EXPECT_EQ(::utime("zolt.yml", &old), 0);
  }
  ~Stack() {
    const std::string err = zolt_->Stderr();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    zolt_.reset();
    backend_.reset();
  }

  std::string Front() const { return Net(n_, 1) + ":" + std::to_string(front_); }

  // Sends a request from 127.0.N.from; extra holds whole header lines.
  Reply Send(const std::string& method, const std::string& target, const std::string& extra = "",
             const std::string& body = "", int from = 3,
             const std::string& host = "a.example") const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
    if (method != "GET" || !body.empty()) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "Connection: close\r\n\r\n" + body;
    return Exchange(Net(n_, 1), front_, req, Net(n_, from));
  }

  void Signal(int sig) const { ASSERT_EQ(::kill(zolt_->Pid(), sig), 0); }
  // Waits until standard output holds text (times times).
  bool WaitForOutput(const std::string& text, size_t times = 1) const {
    const auto end = Clock::now() + 10s;
    do {
      if (CountOf(zolt_->Stdout(), text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return false;
  }

  // The objects of a JSON log file, each line parsed; a line that does not
  // parse fails the test. Waits until there are at least count.
  std::vector<json::object> Lines(const std::string& file, size_t count) const {
    std::vector<json::object> out;
    const auto end = Clock::now() + 10s;
    for (;;) {
      out.clear();
      const std::string text = ReadFile(file);
      size_t start = 0;
      while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;  // a line still being written
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        boost::system::error_code ec;
        json::value v = json::parse(line, ec);
        EXPECT_FALSE(ec) << "not JSON: " << line;
        EXPECT_TRUE(v.is_object()) << line;
        if (!ec && v.is_object()) out.push_back(v.as_object());
      }
      if (out.size() >= count || Clock::now() > end) return out;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  int n_;
  int front_;
  testing::TempDir dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<testing::Process> zolt_;
};

std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return "<" + std::string(key) + " missing or not a text>";
  return std::string(v->as_string());
}

// The first line whose member key is value; null when none.
const json::object* Find(const std::vector<json::object>& lines, const char* key,
                         const std::string& value) {
  for (const auto& l : lines) {
    if (Str(l, key) == value) return &l;
  }
  return nullptr;
}

// What the blocking page shows after "X-ID: ".
std::string PageID(const Reply& r) {
  static const std::regex id(R"(<p><code>X-ID: (.*)</code></p>)");
  std::smatch m;
  return std::regex_search(r.body, m, id) ? m[1].str() : "<no X-ID>";
}

const std::regex kRFC3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})");
const std::regex kNewID("[0-9a-f]{16}");
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

TEST(JSONLogs, EveryKindOfFindingNamesItsRequestAndField) {
  Stack s(185, "AttackLogJSON: attacks.json\nIP:\n  Blacklist: [\"" + Net(185, 4) + "\"]\n");
  struct Case {
    std::string method, target, extra, body;
    int from;
    // What the line says.
    std::string path, vector, field, action, payloadHolds;
  };
  const Case cases[] = {
      // The query's payload is the text scanned: pairs as "name_ value" words.
      {"GET", "/query?a=1&q=%3Cscript%3Ealert(1)&z=2", "", "", 3, "/query", "URL", "q", "blocked",
       "a_ 1 q_ %3Cscript%3Ealert(1) z_ 2"},
      {"GET", "/twice?a=1&q=%253Cscript%253E", "", "", 3, "/twice", "URL", "q", "blocked",
       "%253Cscript"},
      {"POST", "/form", kForm, "name=x&comment=%3Cscript%3Ealert(1)", 3, "/form", "FORM", "comment",
       "blocked", "<script"},
      {"GET", "/cookie", "Cookie: sid=abc; pref=<script>alert(1)\r\n", "", 3, "/cookie", "COOKIE",
       "pref", "blocked", "<script"},
      {"GET", "/ua", "User-Agent: <script>alert(1)</script>\r\n", "", 3, "/ua", "UA", "", "blocked",
       "<script"},
      {"GET", "/%3Cscript%3Ex", "", "", 3, "/%3Cscript%3Ex", "URL", "", "blocked", "<script"},
      {"GET", "/banned", "", "", 4, "/banned", "DOMAIN", "", "blocked", Net(185, 4)},
      {"GET", "/sanitised?v=1%3C2&b=1", "", "", 3, "/sanitised", "URL", "v", "sanitised", "1&lt;2"},
  };
  for (const auto& c : cases) {
    Reply r = s.Send(c.method, c.target, c.extra, c.body, c.from);
    ASSERT_TRUE(r.ok) << c.target;
    if (c.action == "blocked") {
      // Without RequestID the page keeps its request number.
      const std::string id = PageID(r);
      EXPECT_TRUE(std::regex_match(id, std::regex("0|[1-9][0-9]{0,8}"))) << id;
    }
  }
  const auto lines = s.Lines("attacks.json", std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const json::object* l = Find(lines, "path", c.path);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(std::regex_match(Str(*l, "time"), kRFC3339)) << Str(*l, "time");
    EXPECT_EQ(Str(*l, "id"), "");
    EXPECT_EQ(Str(*l, "client"), Net(185, c.from));
    EXPECT_EQ(Str(*l, "host"), "a.example");
    EXPECT_EQ(Str(*l, "method"), c.method);
    EXPECT_EQ(Str(*l, "vector"), c.vector);
    EXPECT_EQ(Str(*l, "field"), c.field);
    EXPECT_EQ(Str(*l, "action"), c.action);
    EXPECT_NE(Str(*l, "payload").find(c.payloadHolds), std::string::npos) << Str(*l, "payload");
    EXPECT_EQ(Str(*l, "profile"), "strict");
    ASSERT_TRUE(l->contains("score") && l->at("score").is_int64());
    if (c.action == "blocked") {
      EXPECT_GT(l->at("score").as_int64(), 0);
      EXPECT_NE(Str(*l, "scope"), "");
      EXPECT_NE(Str(*l, "sample"), "");
    }
  }
  // Without RequestID an incoming X-Request-Id goes on as any header does.
  Reply pass = s.Send("GET", "/pass", "X-Request-Id: from the client\r\n");
  ASSERT_EQ(pass.status, 200);
  EXPECT_EQ(EchoedHeader(pass.body, "X-Request-Id"), std::vector<std::string>{"from the client"});
}

TEST(JSONLogs, MonitorModeLinesSayLetThrough) {
  Stack s(189,
          "DetectOnly: true\nDetection: balanced\nAttackLogJSON: attacks.json\n"
          "AccessLogJSON: access.json\n");
  Reply q = s.Send("GET", "/watched?a=1&q=%3Cscript%3E");
  ASSERT_EQ(q.status, 200);
  EXPECT_EQ(q.body.rfind("GET /watched?a=1&q=%3Cscript%3E", 0), 0u) << q.body;
  Reply f = s.Send("POST", "/watched-form", kForm, "b=2&a=union+select+1");
  ASSERT_EQ(f.status, 200);
  const auto attacks = s.Lines("attacks.json", 2);
  ASSERT_EQ(attacks.size(), 2u);
  const json::object* lq = Find(attacks, "path", "/watched");
  const json::object* lf = Find(attacks, "path", "/watched-form");
  ASSERT_TRUE(lq && lf);
  EXPECT_EQ(Str(*lq, "field"), "q");
  EXPECT_EQ(Str(*lq, "action"), "let-through");
  EXPECT_EQ(Str(*lf, "field"), "a");
  EXPECT_EQ(Str(*lf, "action"), "let-through");
  EXPECT_EQ(Str(*lq, "profile"), "balanced");
  EXPECT_EQ(Str(*lf, "profile"), "balanced");
  const auto access = s.Lines("access.json", 2);
  ASSERT_EQ(access.size(), 2u);
  for (const auto& l : access) EXPECT_EQ(Str(l, "action"), "let-through") << Str(l, "path");
}

TEST(JSONLogs, RequestIDsAgreeOnPageBackendAndLines) {
  // Only .3 is a trusted proxy; .4 is a client like any other.
  Stack s(186,
          "RequestID: true\nAttackLogJSON: attacks.json\nAccessLogJSON: access.json\n"
          "TrustedProxies: [\"" +
              Net(186, 3) + "\"]\n");
  struct Case {
    std::string name;
    int from;
    std::string sent;  // the X-Request-Id sent, "" for none
    bool blocked;
    std::string kept;  // the ID expected, "" for a new one
  };
  const Case cases[] = {
      {"trusted-pass", 3, "trace-abc.123", false, "trace-abc.123"},
      {"trusted-block", 3, "trace-blocked/7", true, "trace-blocked/7"},
      {"trusted-insane", 3, "two words", false, ""},
      {"trusted-too-long", 3, std::string(129, 'x'), false, ""},
      {"trusted-none", 3, "", false, ""},
      {"untrusted-pass", 4, "forged-id", false, ""},
      {"untrusted-block", 4, "forged-id", true, ""},
      {"trusted-markup", 3, "<b>&id", true, "<b>&id"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string extra = c.sent.empty() ? "" : "X-Request-Id: " + c.sent + "\r\n";
    const std::string target = "/" + c.name + (c.blocked ? "?q=%3Cscript%3E" : "");
    Reply r = s.Send("GET", target, extra, "", c.from);
    ASSERT_EQ(r.status, 200);
    std::string id;
    if (c.blocked) {
      id = PageID(r);
      // Markup from a proxy is shown, never inserted.
      if (c.name == "trusted-markup") {
        EXPECT_EQ(id, "&lt;b&gt;&amp;id");
        id = c.kept;
      }
      EXPECT_NE(r.body.find("<h4>Your request was terminated.</h4>"), std::string::npos);
    } else {
      const auto echoed = EchoedHeader(r.body, "X-Request-Id");
      ASSERT_EQ(echoed.size(), 1u) << r.body;
      id = echoed[0];
    }
    if (c.kept.empty()) {
      EXPECT_TRUE(std::regex_match(id, kNewID)) << id;
      EXPECT_NE(id, c.sent);
    } else {
      EXPECT_EQ(id, c.kept);
    }
    ids.push_back(id);
  }
  // Each request has an ID of its own.
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);

  const auto access = s.Lines("access.json", std::size(cases));
  const auto attacks = s.Lines("attacks.json", 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json::object* a = Find(access, "path", "/" + cases[i].name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Str(*a, "id"), ids[i]);
    const json::object* f = Find(attacks, "path", "/" + cases[i].name);
    if (!cases[i].blocked) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Str(*f, "id"), ids[i]);
    EXPECT_EQ(Str(*f, "field"), "q");
  }
}

TEST(JSONLogs, AccessLinesForPassBlockAndBackendDown) {
  Stack s(187, "AccessLogJSON: access.json\n");
  Reply pass = s.Send("POST", "/pass", "", "hello");
  ASSERT_EQ(pass.status, 200);
  Reply block = s.Send("GET", "/block?q=%3Cscript%3E");
  ASSERT_EQ(block.status, 200);
  Reply down = s.Send("GET", "/down", "", "", 3, "down.example");
  ASSERT_EQ(down.status, 502);
  Reply unknown = s.Send("GET", "/unknown", "", "", 3, "nobody.example");
  ASSERT_EQ(unknown.status, 404);

  struct Case {
    std::string path, host, method;
    int status;
    std::string action;
    std::string backend;  // "" for null
  };
  const Case cases[] = {
      {"/pass", "a.example", "POST", 200, "proxied", Net(187, 2) + ":" + std::to_string(kBack)},
      {"/block", "a.example", "GET", 200, "blocked", ""},
      {"/down", "down.example", "GET", 502, "backend-error",
       Net(187, 2) + ":" + std::to_string(kDeadBack)},
      {"/unknown", "nobody.example", "GET", 404, "not-found", ""},
  };
  const auto lines = s.Lines("access.json", std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const json::object* l = Find(lines, "path", c.path);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(std::regex_match(Str(*l, "time"), kRFC3339)) << Str(*l, "time");
    EXPECT_EQ(Str(*l, "id"), "");
    EXPECT_EQ(Str(*l, "client"), Net(187, 3));
    EXPECT_EQ(Str(*l, "host"), c.host);
    EXPECT_EQ(Str(*l, "method"), c.method);
    EXPECT_EQ(Str(*l, "action"), c.action);
    ASSERT_TRUE(l->at("status").is_int64());
    EXPECT_EQ(l->at("status").as_int64(), c.status);
    EXPECT_GT(l->at("bytes_in").as_int64(), 0);
    EXPECT_GT(l->at("bytes_out").as_int64(), 0);
    ASSERT_TRUE(l->at("duration").is_double());
    EXPECT_GE(l->at("duration").as_double(), 0.0);
    if (c.backend.empty()) {
      EXPECT_TRUE(l->at("backend").is_null());
      EXPECT_TRUE(l->at("backend_duration").is_null());
    } else {
      EXPECT_EQ(Str(*l, "backend"), c.backend);
      ASSERT_TRUE(l->at("backend_duration").is_double());
      EXPECT_LE(l->at("backend_duration").as_double(), l->at("duration").as_double());
    }
  }
  // The POST's five body bytes are counted in.
  const json::object* p = Find(lines, "path", "/pass");
  ASSERT_NE(p, nullptr);
  EXPECT_GT(p->at("bytes_in").as_int64(), 5 + 20);
}

TEST(JSONLogs, SIGUSR1ReopensTheFilesAfterARename) {
  Stack s(188, "AttackLogJSON: attacks.json\nAccessLogJSON: access.json\n");
  ASSERT_EQ(s.Send("GET", "/before?q=%3Cscript%3E").status, 200);
  ASSERT_EQ(s.Lines("attacks.json", 1).size(), 1u);
  ASSERT_EQ(s.Lines("access.json", 1).size(), 1u);
  for (const char* name : {"attacks.json", "access.json"}) {
    ASSERT_EQ(std::rename(name, (std::string(name) + ".1").c_str()), 0) << name;
  }
  s.Signal(SIGUSR1);
  const auto end = Clock::now() + 10s;
  struct stat st {};
  while ((::stat("attacks.json", &st) != 0 || ::stat("access.json", &st) != 0) &&
         Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(s.Send("GET", "/after?q=%3Cscript%3E").status, 200);
  for (const char* name : {"attacks.json", "access.json"}) {
    SCOPED_TRACE(name);
    const auto now = s.Lines(name, 1);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(Str(now[0], "path"), "/after");
    const auto old = s.Lines(std::string(name) + ".1", 1);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(Str(old[0], "path"), "/before");
  }
}

// A reload turns the keys on and off: files are opened and left, IDs made
// or not, without a restart.
TEST(JSONLogs, AReloadOpensAndClosesTheFilesAndSwitchesRequestIDs) {
  Stack s(188, "", kOtherFront);
  ASSERT_EQ(s.Send("GET", "/off-before?q=%3Cscript%3E").status, 200);
  s.Configure("RequestID: true\nAttackLogJSON: attacks.json\nAccessLogJSON: access.json\n");
  s.Signal(SIGHUP);
  ASSERT_TRUE(s.WaitForOutput("/zolt.yml ] changed"));
  Reply on = s.Send("GET", "/on?q=%3Cscript%3E");
  ASSERT_EQ(on.status, 200);
  const std::string id = PageID(on);
  EXPECT_TRUE(std::regex_match(id, kNewID)) << id;
  const auto attacks = s.Lines("attacks.json", 1);
  ASSERT_EQ(attacks.size(), 1u);
  EXPECT_EQ(Str(attacks[0], "path"), "/on");
  EXPECT_EQ(Str(attacks[0], "id"), id);
  ASSERT_EQ(s.Lines("access.json", 1).size(), 1u);

  s.Configure("");
  s.Signal(SIGHUP);
  ASSERT_TRUE(s.WaitForOutput("] changed", 2));
  // Once the reload is in force the page shows a request number again;
  // the requests before it may still have been logged, that one is not.
  const auto end = Clock::now() + 10s;
  const std::regex number("0|[1-9][0-9]{0,8}");
  Reply off;
  std::string path;
  for (int i = 0; Clock::now() < end; ++i) {
    path = "/off-after-" + std::to_string(i);
    off = s.Send("GET", path + "?q=%3Cscript%3E");
    if (std::regex_match(PageID(off), number)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(std::regex_match(PageID(off), number)) << PageID(off);
  std::this_thread::sleep_for(200ms);  // longer than a batch of lines for later
  for (const char* name : {"attacks.json", "access.json"}) {
    EXPECT_EQ(ReadFile(name).find("\"" + path + "\""), std::string::npos) << name;
    EXPECT_EQ(ReadFile(name).find("/off-before"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace zolt::e2e
