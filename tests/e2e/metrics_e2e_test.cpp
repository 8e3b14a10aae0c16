// End-to-end: the admin listener. /metrics counts what the front listener
// did, exactly, and nothing of its own; /healthz says 200 while zolt takes
// traffic and 503 while a graceful stop drains; anything else is 404. A bad
// Admin address refuses the configuration.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolt::e2e {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Runs the zolt binary on loopback between raw HTTP requests and an echo backend, then checks what
// its admin listener reports about that traffic. A Stack writes the configuration, starts the
// backend, then zolt, and waits for the ports, so a test can send as soon as it has one. Counters
// live as long as the zolt process, so most tests scrape before and after an action and compare
// the difference. Signals drive the stop and reload tests, and the last test starts no servers but
// runs zolt with -t.
constexpr int kFront = 18941;
constexpr int kBack = 18942;
constexpr int kAdmin = 18943;
constexpr int kDeadBack = 18944;  // nothing listens here

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// The path is relative, so the file lands in the current directory, and a second call replaces the
// configuration of a running zolt. The assertion returns from this function alone; the caller goes
// on after a failure.
void WriteConfig(const std::string& text) {
  WriteFile("zolt.yml", text);
  // Dates the file 100 seconds back, so it does not look as if it had just been written.
  struct utimbuf old {};
  old.actime = old.modtime = ::time(nullptr) - 100;
  ASSERT_EQ(::utime("zolt.yml", &old), 0);
}

// zolt on 127.0.N.1 with its admin listener on the same address: a.example
// served by the echo backend on .2, b.example by a backend that is down.
class Stack {
 public:
  // The settings are pasted after the Admin line, so they must be whole top-level YAML lines, each
  // ending in a newline, or empty. The waits use EXPECT because gtest's ASSERT macros cannot
  // return from a constructor; a server that fails to start is recorded and the test body still
  // runs.
  Stack(int n, const std::string& settings) : n_(n) {
    WriteConfig("Routes:\n"
                "  \"" + Front() + "->" + Net(n, 2) + ":" + std::to_string(kBack) + "\": a.example\n"
                "  \"" + Front() + "->" + Net(n, 2) + ":" + std::to_string(kDeadBack) +
                "\": b.example\n"
                "Admin: " + Net(n, 1) + ":" + std::to_string(kAdmin) + "\n" + settings);
    backend_ = std::make_unique<Process>(
        std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT, Net(n, 2), std::to_string(kBack)},
        dir_.path(), dir_.path() + "/backend-out.txt", dir_.path() + "/backend-err.txt");
    // The backend must listen before any request is sent, or a.example would answer 502 just as
    // b.example is meant to.
    EXPECT_TRUE(WaitForPort(Net(n, 2), kBack, 10s));
    zolt_ = std::make_unique<testing::Process>(ZOLT_BINARY, std::vector<std::string>{},
                                               "stdout.txt", "stderr.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 1), kFront, 20s));
    // The front and the admin listener are waited for separately, since one accepting connections
    // does not show that the other does.
    EXPECT_TRUE(WaitForPort(Net(n, 1), kAdmin, 10s));
  }
  // The error output is read through zolt_, so this has to come before the reset. The two strings
  // are what AddressSanitizer and UndefinedBehaviorSanitizer print, so a memory or arithmetic
  // error fails a test whose own checks passed. The backend is let go after zolt, which may still
  // be using it.
  ~Stack() {
    const std::string err = zolt_->Stderr();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    zolt_.reset();
    backend_.reset();
  }

  std::string Front() const { return Net(n_, 1) + ":" + std::to_string(kFront); }
  Reply Send(const std::string& raw) const { return Exchange(Net(n_, 1), kFront, raw, Net(n_, 3)); }
  // The request has no body and no Content-Length, whatever the method. Path goes in as given, so
  // it may carry a query.
  Reply Admin(const std::string& method, const std::string& path) const {
    return Exchange(Net(n_, 1), kAdmin,
                    method + " " + path + " HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n",
                    Net(n_, 3));
  }
  // The value of each sample line of /metrics, by its name and labels.
  std::map<std::string, double> Metrics() const {
    std::map<std::string, double> out;
    Reply r = Admin("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    size_t at = 0;
    while (at < r.body.size()) {
      size_t end = r.body.find('\n', at);
      // A last line without a newline is still read; at then passes the end of the body and the
      // loop stops.
      if (end == std::string::npos) end = r.body.size();
      std::string line = r.body.substr(at, end - at);
      at = end + 1;
      // Blank lines and the # HELP and # TYPE lines hold no sample.
      if (line.empty() || line[0] == '#') continue;
      // The value follows the last space, because a label value may itself contain spaces. The
      // line zolt_config_reloads_total{result="failure"} 1 gives everything up to the closing
      // brace as the key and 1 as the value.
      size_t space = line.rfind(' ');
      out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return out;
  }
  // Returns void because ASSERT_EQ needs that.
  void Signal(int sig) const { ASSERT_EQ(::kill(zolt_->Pid(), sig), 0); }
  // Gives -1 while zolt is still running when the timeout ends, and its exit status otherwise; a
  // timeout of 0ms is thus a plain check that it is alive.
  int Exit(milliseconds timeout) { return zolt_->Wait(timeout); }
  std::string Stdout() const { return zolt_->Stdout(); }

 private:
  int n_;
  // Declared before the processes, so it exists before the constructor body writes zolt.yml and is
  // destroyed after both of them.
  testing::TempDir dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<testing::Process> zolt_;
};

// The extra text must be whole header lines, each ending in CRLF, because Connection: close
// follows it directly.
std::string Get(const std::string& host, const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// Builds the exact key that Metrics() stores, so the order of the labels and the quoting must
// match the exposition text. The code is a class such as "2xx", not the status itself.
std::string Requests(const std::string& front, const std::string& host, const std::string& method,
                     const std::string& code) {
  return "zolt_requests_total{listener=\"" + front + "\",host=\"" + host + "\",method=\"" + method +
         "\",code=\"" + code + "\"}";
}

std::string Blocked(const std::string& vector, const std::string& scope) {
  return "zolt_blocked_requests_total{vector=\"" + vector + "\",scope=\"" + scope + "\"}";
}

// All cases run against one zolt, so counts carry over from case to case and each is judged by its
// difference. A blocked request is answered with 200 here, so it adds one to the 2xx series as
// well as one to its blocked series.
TEST(Metrics, CountEachKindOfRequestExactly) {
  Stack s(173, "");
  const std::string f = s.Front();
  const std::string form = "a=%3Cscript%3Ealert(document.cookie)%3C%2Fscript%3E";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::map<std::string, double> deltas;  // every series that must move, and by how much
  } cases[] = {
      {"pass", Get("a.example", "/hello"), 200, {{Requests(f, "a.example", "GET", "2xx"), 1}}},
      {"query", Get("a.example", "/?q=%3Cscript%3Ealert(1)%3C/script%3E"), 200,
       {{Requests(f, "a.example", "GET", "2xx"), 1}, {Blocked("URL", "HTML"), 1}}},
      {"long URL", Get("a.example", "/" + std::string(300, 'a')), 200,
       {{Requests(f, "a.example", "GET", "2xx"), 1}, {Blocked("URL", "LENGTH"), 1}}},
      {"form",
       "POST /f HTTP/1.1\r\nHost: a.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " + std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form,
       200, {{Requests(f, "a.example", "POST", "2xx"), 1}, {Blocked("FORM", "HTML"), 1}}},
      {"cookie", Get("a.example", "/c", "Cookie: a=<script>alert(1)</script>\r\n"), 200,
       {{Requests(f, "a.example", "GET", "2xx"), 1}, {Blocked("COOKIE", "HTML"), 1}}},
      {"user agent", Get("a.example", "/u", "User-Agent: Mozilla/5.0 <script>alert(1)</script>\r\n"),
       200, {{Requests(f, "a.example", "GET", "2xx"), 1}, {Blocked("UA", "HTML"), 1}}},
      {"unknown host", Get("c.example", "/"), 404,
       {{Requests(f, "other", "GET", "4xx"), 1}, {Blocked("DOMAIN", "DOMAIN"), 1}}},
      {"backend down", Get("b.example", "/down"), 502,
       {{Requests(f, "b.example", "GET", "5xx"), 1},
        {"zolt_backend_errors_total{kind=\"dial\"}", 1},
        {"zolt_backend_duration_seconds_count", 1}}},
      {"other method", "PROPFIND / HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n", 200,
       {{Requests(f, "a.example", "other", "2xx"), 1}, {Blocked("METHOD", "METHOD"), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = s.Metrics();
    Reply r = s.Send(c.request);
    // Without an answer the counts mean nothing, so this ends the whole test and not just the
    // case.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto after = s.Metrics();
    // Every request is timed, and its bytes counted.
    EXPECT_EQ(after["zolt_request_duration_seconds_count"] - before["zolt_request_duration_seconds_count"], 1);
    EXPECT_EQ(after["zolt_request_duration_seconds_bucket{le=\"+Inf\"}"] -
                  before["zolt_request_duration_seconds_bucket{le=\"+Inf\"}"], 1);
    // A lower bound with 40 bytes of slack, not an exact count: a request of 340 bytes must add at
    // least 300.
    EXPECT_GE(after["zolt_received_bytes_total"] - before["zolt_received_bytes_total"],
              static_cast<double>(c.request.size()) - 40);
    EXPECT_GT(after["zolt_sent_bytes_total"], before["zolt_sent_bytes_total"]);
    // Only the series named move among the counts of requests, blocks and
    // backend errors.
    for (const auto& [series, value] : after) {
      // Leaves out series that may change for other reasons, such as byte totals and timings,
      // which the checks above cover.
      if (series.rfind("zolt_requests_total", 0) != 0 &&
          series.rfind("zolt_blocked_requests_total", 0) != 0 &&
          series.rfind("zolt_backend_errors_total", 0) != 0 &&
          series != "zolt_backend_duration_seconds_count") {
        continue;
      }
      // A series the case does not name must stand still. One that appears for the first time in
      // this case has no entry in before, where operator[] then supplies 0.
      double want = c.deltas.contains(series) ? c.deltas.at(series) : 0;
      if (series == "zolt_backend_duration_seconds_count" && !c.deltas.contains(series)) {
        // Every request that reaches the backend call is timed there.
        want = c.status == 200 && c.deltas.size() == 1 ? 1 : 0;
      }
      EXPECT_EQ(value - before[series], want) << series;
    }
    // The loop above walks what was scraped, so an expected series that is missing altogether
    // would go unnoticed without this.
    for (const auto& [series, value] : c.deltas) EXPECT_TRUE(after.contains(series)) << series;
  }
}

// In monitor mode a request with findings goes on: it counts once as let
// through, however many findings it has, and never as blocked.
TEST(Metrics, MonitorModeCountsLetThroughNotBlocked) {
  Stack s(179, "DetectOnly: true\n");
  auto before = s.Metrics();
  // Three findings in one request: a script in q, a path traversal in p and a script in the
  // cookie. The let-through count must still rise by one, not three.
  Reply r = s.Send(Get("a.example", "/?q=%3Cscript%3Ealert(1)%3C/script%3E&p=../../etc/passwd",
                       "Cookie: a=<script>alert(1)</script>\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  // The backend echoes the request line, and the escapes in it show that the query was passed on
  // unrewritten.
  EXPECT_NE(r.body.find("GET /?q=%3Cscript%3E"), std::string::npos) << r.body;
  auto after = s.Metrics();
  EXPECT_EQ(after["zolt_let_through_requests_total"] - before["zolt_let_through_requests_total"], 1);
  for (const auto& [series, value] : after) {
    if (series.rfind("zolt_blocked_requests_total", 0) == 0) {
      // An absolute 0 works here because this zolt is new and has blocked nothing before.
      EXPECT_EQ(value, 0) << series;
    }
  }
  EXPECT_EQ(after[Requests(s.Front(), "a.example", "GET", "2xx")] -
                before[Requests(s.Front(), "a.example", "GET", "2xx")],
            1);
}

TEST(Metrics, AdminListenerServesItsTwoPathsAndIsNotTraffic) {
  Stack s(174, "");
  const std::string f = s.Front();
  // One real request first, so that the traffic series hold counts to compare and the log has a
  // line showing what front traffic looks like.
  ASSERT_EQ(s.Send(Get("a.example", "/once")).status, 200);
  auto before = s.Metrics();

  Reply health = s.Admin("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  Reply metrics = s.Admin("GET", "/metrics");
  EXPECT_EQ(metrics.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("# TYPE zolt_requests_total counter\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("zolt_build_info{version=\""), std::string::npos);
  EXPECT_GT(s.Metrics()["zolt_catalogue_samples"], 0);
  // No reload has happened yet, so loading at start-up sets this too. The bound tells a Unix time
  // in seconds from 0 or from an uptime.
  EXPECT_GT(s.Metrics()["zolt_config_last_reload_success_timestamp_seconds"], 1.6e9);

  // HEAD must give the status and type of GET with an empty body.
  Reply head = s.Admin("HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The match is on the whole path: "/metrics/" with its trailing slash is a 404, and "/hello",
  // which the front would forward, is not proxied from here.
  for (const char* path : {"/", "/metrics/", "/healthz?x=1&y", "/hello", "/.well-known/x"}) {
    Reply r = s.Admin("GET", path);
    // A query is not part of the path.
    if (std::string(path).rfind("/healthz", 0) == 0) {
      EXPECT_EQ(r.status, 200) << path;
    } else {
      EXPECT_EQ(r.status, 404) << path;
    }
  }
  // A known path with the wrong method is 405, unlike an unknown path.
  EXPECT_EQ(s.Admin("POST", "/metrics").status, 405);
  EXPECT_EQ(s.Admin("DELETE", "/healthz").status, 405);
  // An admin request with an attack in it is not inspected.
  EXPECT_EQ(s.Admin("GET", "/nothing?q=%3Cscript%3Ealert(1)%3C/script%3E").status, 404);

  auto after = s.Metrics();
  for (const auto& [series, value] : after) {
    if (series.rfind("zolt_requests_total", 0) == 0 || series.rfind("zolt_blocked", 0) == 0 ||
        series.rfind("zolt_request_duration", 0) == 0 || series.rfind("zolt_received", 0) == 0 ||
        series.rfind("zolt_sent", 0) == 0) {
      // Equality must hold although a dozen or so admin requests, scrapes included, came between
      // the two snapshots.
      EXPECT_EQ(value, before[series]) << series;
    }
  }
  // Nor logged as traffic, as the front listener's request is.
  const std::string out = s.Stdout();
  // Finding this line first shows that traffic does reach the log, which gives the absences below
  // their meaning.
  EXPECT_NE(out.find("GET  /once"), std::string::npos) << out;
  EXPECT_EQ(out.find("GET  /healthz"), std::string::npos) << out;
  EXPECT_EQ(out.find("/nothing"), std::string::npos) << out;
  EXPECT_EQ(ReadFile("attacks.log").find("/nothing"), std::string::npos);
}

TEST(Metrics, HealthSays503WhileAGracefulStopDrains) {
  // The grace period has to outlast the slow request, or the stop would cut it off and the 200
  // below would fail.
  Stack s(175, "GracePeriod: 10s\n");
  EXPECT_EQ(s.Admin("GET", "/healthz").status, 200);
  // The launch policy forces a thread of its own, so the request is in flight while this thread
  // signals. The lambda holds s by reference; slow is declared after s, so its destructor waits
  // for the thread before s goes away, even on an early return.
  auto slow = std::async(std::launch::async,
                         [&s] { return s.Send(Get("a.example", "/slow/2500")); });
  std::this_thread::sleep_for(500ms);  // the request waits at the backend
  s.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  Reply draining = s.Admin("GET", "/healthz");
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "stopping");
  // The metrics are still there to read during the drain.
  EXPECT_EQ(s.Admin("GET", "/metrics").status, 200);
  // Every probe from the signal to here must finish before the slow answer arrives, since zolt may
  // exit once nothing is in flight.
  EXPECT_EQ(s.Exit(0ms), -1) << "ended before the request in flight";
  // Waits for the answer, which must come through whole although the stop began while it was
  // pending.
  Reply r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(s.Exit(5s), 0);
  // The admin listener closed with the rest.
  EXPECT_FALSE(WaitForPort(Net(175, 1), kAdmin, 200ms));
}

// With DrainDelay the listeners go on serving while /healthz says 503, so
// that a load balancer stops sending before they close.
TEST(Metrics, DrainDelayKeepsServingWhileHealthSays503) {
  // No request is in flight here, so the delay alone keeps zolt up after the signal.
  Stack s(178, "DrainDelay: 1500ms\n");
  s.Signal(SIGTERM);
  // Gives the signal time to take effect and leaves about 1200ms of the delay for the two requests
  // and the check that zolt still runs.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.Admin("GET", "/healthz").status, 503);
  Reply during = s.Send(Get("a.example", "/during"));
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(s.Exit(0ms), -1);
  EXPECT_EQ(s.Exit(5s), 0);
  EXPECT_FALSE(WaitForPort(Net(178, 1), kFront, 200ms));
  EXPECT_NE(s.Stdout().find("-- Stop: /healthz answers 503; the listeners close in 1500ms"),
            std::string::npos)
      << s.Stdout();
}

TEST(Metrics, ReloadsAreCounted) {
  Stack s(176, "");
  auto before = s.Metrics();
  // The list is never closed, so this is not valid YAML and the reload has to fail.
  WriteConfig("Routes: [\n");
  s.Signal(SIGHUP);
  std::map<std::string, double> after;
  // The reload runs apart from the signal, so this polls for about 5 seconds, 100 rounds of 50ms
  // plus the scrapes. Each scrape also shows that zolt still serves after the bad file.
  for (int i = 0; i < 100; ++i) {
    after = s.Metrics();
    // Stops at anything above 0, and the exact check below then catches a failure counted twice.
    if (after["zolt_config_reloads_total{result=\"failure\"}"] > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after["zolt_config_reloads_total{result=\"failure\"}"], 1);
  EXPECT_EQ(after["zolt_config_reloads_total{result=\"success\"}"], 0);
  // A failed reload must leave the time of the last good one, here that of start-up.
  EXPECT_EQ(after["zolt_config_last_reload_success_timestamp_seconds"],
            before["zolt_config_last_reload_success_timestamp_seconds"]);
}

// With -t zolt checks the configuration and exits, so no listener or backend is needed. The port
// 18941 clashes with the front listener both on the same host and with no host at all, which means
// every address. A bare host, a named port and 70000, above the highest port 65535, are not
// addresses at all.
TEST(Metrics, ABadAdminAddressRefusesTheConfiguration) {
  struct Case {
    std::string admin;
    std::string said;
  } cases[] = {
      {"127.0.177.1:18941", "is the address of the front listener"},
      {"\":18941\"", "is the address of the front listener"},
      {"localhost", "is not a host:port address"},
      {"127.0.177.1:http", "is not a host:port address"},
      {"127.0.177.1:70000", "is not a host:port address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.admin);
    testing::TempDir dir;
    WriteConfig("Routes:\n  \"127.0.177.1:18941->127.0.177.2:18942\": a.example\nAdmin: " +
                c.admin + "\n");
    testing::Process check(ZOLT_BINARY, {"-t"}, "check-out.txt", "check-err.txt");
    EXPECT_EQ(check.Wait(20s), 1);
    // Both outputs are joined, so the message may be on either one.
    const std::string said = ReadFile("check-out.txt") + ReadFile("check-err.txt");
    EXPECT_NE(said.find("ERR: CONFIG: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_NE(said.find("\"Admin\""), std::string::npos) << said;
  }
  // The same routes with a good address must pass, which shows that the refusals above came from
  // the Admin line and not from the rest of the file.
  testing::TempDir dir;
  WriteConfig("Routes:\n  \"127.0.177.1:18941->127.0.177.2:18942\": a.example\n"
              "Admin: 127.0.177.1:18943\n");
  testing::Process check(ZOLT_BINARY, {"-t"}, "check-out.txt", "check-err.txt");
  EXPECT_EQ(check.Wait(20s), 0);
  EXPECT_NE(ReadFile("check-out.txt").find("admin 127.0.177.1:18943 (/metrics, /healthz)\n"),
            std::string::npos)
      << ReadFile("check-out.txt");
}

}  // namespace
}  // namespace zolt::e2e
