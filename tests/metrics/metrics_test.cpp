// The exposition text and the counters behind it: label escaping,
// cumulative histogram buckets, the fixed label sets, and the whole text as
// the Prometheus tool reads it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace zolt::metrics {
namespace {

using namespace std::chrono_literals;

// A backslash, a double quote and a newline are each written as two characters, while a tab passes
// through unchanged. The three-character value of backslash, quote and newline thus comes out as
// six.
TEST(Exposition, EscapesLabelValues) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"a.example", "a.example"},
      {"", ""},
      {R"(back\slash)", R"(back\\slash)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tstays", "tab\tstays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EscapeLabelValue(c.value), c.written);
    Exposition out;
    // The same value also goes through a whole sample line, which shows that Sample escapes by
    // itself: callers hand over raw label values and must not escape them first.
    out.Sample("zolt_x", {{"name", c.value}}, 1);
    EXPECT_EQ(out.Text(), "zolt_x{name=\"" + c.written + "\"} 1\n");
  }
}

TEST(Exposition, FormatsValues) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"}, {42, "42"}, {0.0025, "0.0025"}, {1.5, "1.5"}, {1e20, "1e+20"},
               {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}};
  // Whole numbers print without a fraction and large ones in exponent form. The divisions by zero
  // in the table give the two infinities, which the text format spells +Inf and -Inf.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.value;
}

TEST(Exposition, HistogramBucketsAreCumulative) {
  HistogramValues v;
  v.bounds = {0.1, 1};
  // One entry per bound plus a last one for what lies above, each holding only its own bucket's
  // observations. Histogram adds them up while writing: 2, then 2+0=2, then 2+0+3=5, which is also
  // the value of the _count line.
  v.counts = {2, 0, 3};  // 3 above the last bound
  v.sum = 12.5;
  Exposition out;
  out.Histogram("zolt_d_seconds", {{"kind", "x"}}, v);
  EXPECT_EQ(out.Text(),
            "zolt_d_seconds_bucket{kind=\"x\",le=\"0.1\"} 2\n"
            "zolt_d_seconds_bucket{kind=\"x\",le=\"1\"} 2\n"
            "zolt_d_seconds_bucket{kind=\"x\",le=\"+Inf\"} 5\n"
            "zolt_d_seconds_sum{kind=\"x\"} 12.5\n"
            "zolt_d_seconds_count{kind=\"x\"} 5\n");
}

TEST(DurationHistogram, PutsEachObservationInTheFirstBucketThatHoldsIt) {
  // A bound is inclusive: le="0.005" holds an observation of exactly 5 ms.
  struct Case {
    std::chrono::nanoseconds d;
    size_t bucket;  // index into kDurationBuckets; size() is +Inf
  } cases[] = {
      {0ns, 0},  {1ms, 0},  {1001us, 1}, {5ms, 2},   {5001us, 3},
      {1s, 9},   {10s, 12}, {10001ms, 13}, {-3ms, 0},  // a clock step back counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    // A fresh histogram for each case, so that exactly one bucket may hold a 1 and the others must
    // hold 0.
    DurationHistogram h;
    h.Observe(c.d);
    HistogramValues v = h.Read();
    // Stops the test on a wrong size, since the loop below depends on it. The extra slot is +Inf:
    // 10 s still fits the last bound at index 12, and 10001 ms lands in slot 13.
    ASSERT_EQ(v.counts.size(), kDurationBuckets.size() + 1);
    for (size_t i = 0; i < v.counts.size(); ++i) EXPECT_EQ(v.counts[i], i == c.bucket ? 1u : 0u) << i;
  }
  DurationHistogram h;
  h.Observe(250ms);
  h.Observe(1500ms);
  // The sum is kept in seconds, not in the unit observed: 0.25 + 1.5 = 1.75.
  EXPECT_DOUBLE_EQ(h.Read().sum, 1.75);
}

TEST(Labels, UnknownNamesFallIntoOther) {
  EXPECT_EQ(MethodName(MethodOf("GET")), "GET");
  EXPECT_EQ(MethodName(MethodOf("OPTIONS")), "OPTIONS");
  // Matching is case-sensitive, so "get" is not GET. Names outside the fixed set share one value,
  // which keeps a client from creating new series by inventing methods.
  for (const char* m : {"get", "PROPFIND", "", "other", "CONNECT"}) {
    EXPECT_EQ(MethodOf(m), Method::kOther) << m;
  }
  for (const char* v : {"URL", "METHOD", "UA", "FORM", "COOKIE", "UPLOAD", "DOMAIN", "CSRF"}) {
    EXPECT_EQ(VectorName(VectorOf(v)), v);
  }
  EXPECT_EQ(VectorOf("url"), Vector::kOther);
  EXPECT_EQ(VectorOf("JSON"), Vector::kOther);
  for (const char* s : {"SIMPLE", "HTML", "CLI", "SQL", "SRC", "WINDOWS", "LENGTH", "IP", "CSRF"}) {
    EXPECT_EQ(ScopeName(ScopeOf(s)), s);
  }
  EXPECT_EQ(ScopeOf("<script>"), Scope::kOther);
  struct Code {
    int code;
    // Index of the code's hundred, counted from 0 for 1xx, so 404 gives 3. Codes outside 100 to
    // 599 go to the last class: 600 does, and so does 0, which is not clamped to the low end.
    size_t cls;
  } codes[] = {{101, 0}, {200, 1}, {204, 1}, {301, 2}, {404, 3}, {499, 3}, {502, 4}, {599, 4},
               {600, 4}, {0, 4}};
  for (const auto& c : codes) EXPECT_EQ(StatusClass(c.code), c.cls) << c.code;
}

TEST(BackendErrors, AreClassifiedByTheClientsMessage) {
  struct Case {
    const char* message;
    BackendError kind;
  } cases[] = {
      {"dial tcp 127.0.0.1:9: connect: Connection refused", BackendError::kDial},
      {"dial tcp nowhere.invalid:80: lookup nowhere.invalid: Host not found", BackendError::kDial},
      {"dial tcp 10.0.0.1:80: connect: i/o timeout", BackendError::kTimeout},
      {"timeout awaiting response headers", BackendError::kTimeout},
      {"tls: certificate verify failed: unable to get local issuer certificate", BackendError::kTLS},
      {"tls: wrong version number", BackendError::kTLS},
      {"read: Connection reset by peer", BackendError::kReset},
      {"end of stream", BackendError::kReset},
      {"new backend url: bad target", BackendError::kOther},
  };
  for (const auto& c : cases) {
    // Comparing the names rather than the enum values makes a failure readable.
    EXPECT_EQ(BackendErrorName(ClassifyBackendError(c.message)), BackendErrorName(c.kind))
        << c.message;
  }
}

// The sample lines of name in text (the comments left out).
std::vector<std::string> Lines(const std::string& text, const std::string& name) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // The name must be a prefix and be followed by its labels or its value. Without the second
    // check, asking for zolt_x would also return the lines of zolt_x_total. Comment lines start
    // with '#' and so fail the prefix check.
    if (line.rfind(name, 0) == 0 && (line[name.size()] == '{' || line[name.size()] == ' ')) {
      out.push_back(line);
    }
    at = end + 1;
  }
  return out;
}

// The lines that hold part.
std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // A plain substring search over the whole line, so part can match a label name, a label value
    // or the number at the end.
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(ListenerTraffic, CountsByConfiguredHostAndFoldsTheRestIntoOther) {
  auto traffic = RegisterListener("127.0.0.1:18001", {"a.example", "b.example"});
  traffic->Count("a.example", "GET", 200);
  traffic->Count("a.example", "GET", 204);
  traffic->Count("b.example", "BREW", 418);
  // A host that was not registered and an empty one land in the same "other" series. With the same
  // method and the class 5xx for both 502 and 503, they add up to a single line with the value 2.
  traffic->Count("evil\"host", "POST", 502);
  traffic->Count("", "POST", 503);
  Exposition out;
  traffic->Write(out);
  // The whole list is compared, so it also proves that combinations without a request are not
  // written.
  EXPECT_EQ(Lines(out.Text(), "zolt_requests_total"),
            (std::vector<std::string>{
                R"(zolt_requests_total{listener="127.0.0.1:18001",host="a.example",method="GET",code="2xx"} 2)",
                R"(zolt_requests_total{listener="127.0.0.1:18001",host="b.example",method="other",code="4xx"} 1)",
                R"(zolt_requests_total{listener="127.0.0.1:18001",host="other",method="POST",code="5xx"} 2)",
            }));
  // A new registration of the same listener (a restart of it) replaces the
  // old series.
  auto again = RegisterListener("127.0.0.1:18001", {"a.example"});
  again->Count("a.example", "HEAD", 200);
  // Render covers the listeners of the whole process, including those other tests registered,
  // hence the filter by address.
  auto all = With(Lines(Render(), "zolt_requests_total"), "127.0.0.1:18001");
  EXPECT_EQ(all.size(), 1u);
  EXPECT_NE(all.at(0).find("method=\"HEAD\""), std::string::npos);
}

TEST(Counters, LoseNothingUnderConcurrentUpdates) {
  auto traffic = RegisterListener("127.0.0.1:18002", {"c.example"});
  // More threads than shards, so that some threads share one.
  constexpr int kThreads = static_cast<int>(ShardedCounters::kShards) + 4, kEach = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&traffic] {
      for (int i = 0; i < kEach; ++i) {
        // The expected totals below are written out: 20 threads times 4000 rounds is 80000. They
        // rest on kShards being 16, so a change of the shard count means changing both literals.
        CountRequest(*traffic, {"c.example", "GET", 200, 1ms, 10, 20});
        // Neither name is in the fixed sets, so both labels become "other". This counter belongs
        // to the process, not to a listener: another test that counts an unknown vector or scope
        // would upset the exact total checked below.
        CountBlocked("SQL-ish", "nothing");
      }
    });
  }
  // Joining first makes sure that all updates are finished before Render reads the shards, and
  // that traffic outlives the threads that hold a reference to it.
  for (auto& t : threads) t.join();
  const std::string text = Render();
  EXPECT_EQ(With(Lines(text, "zolt_requests_total"), "18002").at(0),
            R"(zolt_requests_total{listener="127.0.0.1:18002",host="c.example",method="GET",code="2xx"} 80000)");
  EXPECT_EQ(With(Lines(text, "zolt_blocked_requests_total"), "other"),
            (std::vector<std::string>{R"(zolt_blocked_requests_total{vector="other",scope="other"} 80000)"}));
}

// promtool's verdict on text: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& text) {
  // Both file names are fixed and overwritten by each call, so calls must follow one another and
  // not overlap.
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/metrics_test_in.txt", out = dir + "/metrics_test_out.txt";
  FILE* f = std::fopen(in.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const std::string cmd =
      std::string(ZOLT_PROMTOOL) + " check metrics < " + in + " > " + out + " 2>&1";
  int status = std::system(cmd.c_str());
  std::string said;
  if (FILE* r = std::fopen(out.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, r)) > 0) said.append(buf, n);
    std::fclose(r);
  }
  // std::system returns a wait status, not an exit code. A shell that did not exit normally is
  // reported as -1, which no real exit code can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST(Render, IsAcceptedByPromtoolWithoutAWarning) {
  // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing, so both forms
  // mean that there is no tool to run.
  if (std::string(ZOLT_PROMTOOL).empty() || std::string(ZOLT_PROMTOOL).ends_with("NOTFOUND")) {
    GTEST_SKIP() << "promtool is not installed";
  }
  // Every family with samples in it, label values that need escaping
  // included.
  SetBuildVersion("v9.9.9-test");
  auto traffic = RegisterListener("[::1]:18003", {"quote\"back\\slash\nnewline.example"});
  // The host is spelled exactly as registered; otherwise it would be folded into "other" and the
  // escaping would not reach the tool.
  CountRequest(*traffic, {"quote\"back\\slash\nnewline.example", "PATCH", 201, 3ms, 100, 200});
  CountBlocked("URL", "SQL");
  CountSanitised();
  CountLetThrough();
  CountBackendError(BackendError::kReset);
  ObserveBackend(40ms);
  CountReload(true, std::chrono::system_clock::now());
  CountReload(false, std::chrono::system_clock::now());
  CountCertificateRenewal(false);
  // The gauge is not stored but asked for through this callback, and its 3.0 is written as "3".
  SetGaugeSource(Gauge::kOpenTunnels, [] { return 3.0; });
  SetCertificateSource([] {
    return std::vector<std::pair<std::string, int64_t>>{{"a.example", 1900000000},
                                                        {"b.example", 1800000000}};
  });
  const std::string text = Render();
  auto [status, said] = Promtool(text);
  EXPECT_EQ(status, 0) << said << "\n" << text;
  // Advice from the tool counts as a failure too, so its output must be empty as well as its
  // status 0.
  EXPECT_EQ(said, "") << text;
  EXPECT_EQ(Lines(text, "zolt_open_tunnels").at(0), "zolt_open_tunnels 3");
  EXPECT_EQ(Lines(text, "zolt_certificate_expiry_timestamp_seconds").size(), 2u);

  // The tool does find faults: a counter without "_total" and a bad line.
  auto [badStatus, badSaid] = Promtool("# HELP zolt_x x\n# TYPE zolt_x counter\nzolt_x 1\n");
  // Either sign will do for a naming fault, while the unclosed label value below is a syntax error
  // and must change the exit status.
  EXPECT_TRUE(badStatus != 0 || !badSaid.empty());
  EXPECT_NE(Promtool("zolt_y{a=\"1} 2\n").first, 0);
  // The sources are global and would otherwise still feed any later Render in this process.
  SetGaugeSource(Gauge::kOpenTunnels, nullptr);
  SetCertificateSource(nullptr);
}

}  // namespace
}  // namespace zolt::metrics
