// The request checks against the built-in catalogue: what blocks, with which
// error and report, and what the backend would receive after rewriting.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "detect/sample_catalogue.h"
#include "inspect/checks.h"
#include "support/log_capture.h"

namespace zolt {
namespace {

// Runs hand-built requests through CheckRequest, or through one check such as checkGET or
// checkFORM, and compares the status, the recorded findings and the rewritten request with tables
// of expected values. The catalogue that the scans match against is published once by a global
// environment, before the first test. The tests on the Checks fixture share its context, whose
// callbacks fill reports and count uploads, so a loop that expects findings per case clears
// reports first. Checks may change the request they are given, so a case is either copied or used
// once.
class BuiltinCatalogue : public ::testing::Environment {
 public:
  void SetUp() override {
    // Left at its defaults, so the tests bring no sample lists of their own into the catalogue.
    SampleConfig lists;
    PublishCatalogue(MergeSamples(lists));
  }
};
// Registered during static initialisation, so that GoogleTest runs SetUp before the first test.
// GoogleTest takes ownership of the object and deletes it; it must not be deleted here.
const auto* const kCatalogue = ::testing::AddGlobalTestEnvironment(new BuiltinCatalogue);

// One call of the report callback. A blocking finding fills detector and leaves sanitizer null; a
// rewritten query does the reverse, with an empty detector.
struct Reported {
  std::string vector;
  std::shared_ptr<InjectionDetector> detector;
  std::shared_ptr<FormSanitizer> sanitizer;
  std::string field;
};

// A body that counts how often it is read.
class CountingBody : public RequestBody {
 public:
  CountingBody(std::string bytes, std::optional<platform::Error> fail = {})
      : bytes_(std::move(bytes)), fail_(std::move(fail)) {}
  platform::Result<std::string> ReadAtMost(size_t limit) override {
    ++reads;
    if (fail_) return platform::Fail(*fail_);
    // Gives up to one byte more than the limit, so that a caller can tell a body of exactly the
    // limit from a longer one without reading it all: with limit 3, "abcd" comes back as 4 bytes,
    // "abc" as 3.
    return bytes_.substr(0, limit + 1);
  }
  int reads = 0;

 private:
  std::string bytes_;
  std::optional<platform::Error> fail_;
};

struct Headers {
  std::vector<std::pair<std::string, std::string>> list;
};

class Checks : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so a changed ctx, the reports and the upload
  // count do not leak from one test into the next. Both callbacks capture this and are valid only
  // while the fixture lives.
  Checks() {
    auto config = std::make_shared<Configuration>();
    config->Methods = {"GET", "POST", "HEAD", "DELETE"};
    config->URLLength = 250;
    config->CSRFField = "zolt-CSRF";
    ctx.config = config;
    ctx.report = [this](std::string_view vector, std::shared_ptr<InjectionDetector> d,
                        std::shared_ptr<FormSanitizer> s, std::string_view field) {
      // The vector and field arrive as views, so they are copied into strings: the tests read them
      // after the check has returned.
      reports.push_back({std::string(vector), std::move(d), std::move(s), std::string(field)});
    };
    // Stands in for the upload check and refuses every time, so a request that gets this far shows
    // both in its error text and in the counter.
    ctx.checkUPLOAD = [this](const CheckContext&, InspectedRequest&) -> platform::Status {
      ++uploads;
      return platform::Fail("upload refused");
    };
  }

  // Splits the target at its first question mark without decoding anything: "/?a=%zz" gives the
  // path "/" and the query "a=%zz", while RequestURI keeps the whole. The declared length is taken
  // as given and not compared with the body; -1 means unknown. A length of 0 leaves Body null,
  // even if body text was passed.
  static InspectedRequest Request(std::string method, std::string target, Headers headers = {},
                                  int64_t contentLength = 0, std::string body = "") {
    InspectedRequest r;
    r.Method = std::move(method);
    r.RequestURI = target;
    const size_t q = target.find('?');
    r.Path = target.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    for (auto& [k, v] : headers.list) r.Header.Add(k, v);
    r.ContentLength = contentLength;
    if (contentLength != 0) r.Body = std::make_shared<CountingBody>(std::move(body));
    return r;
  }

  std::vector<std::string> Vectors() const {
    std::vector<std::string> v;
    for (const auto& r : reports) v.push_back(r.vector);
    return v;
  }

  // A rewritten form is forwarded as a BufferedBody. The marker text keeps a body that was never
  // replaced apart from one rewritten to nothing.
  static std::string BodyOf(const InspectedRequest& r) {
    const auto* b = dynamic_cast<const BufferedBody*>(r.Body.get());
    return b ? b->Bytes() : "<not rewritten>";
  }

  CheckContext ctx;
  std::vector<Reported> reports;
  int uploads = 0;
};

const Headers kForm{{{"Content-Type", "application/x-www-form-urlencoded"}}};

// Pins the order of the checks as well as their verdicts: a denied method wins over a long URL.
// The split samples show that repeated values are scanned joined with no separator: "union sel"
// and "ect 1" match only as "union select 1", for two Cookie headers as for two form fields of one
// name.
TEST_F(Checks, PipelineVerdicts) {
  // The slash counts towards the length, so this target has 1 + 249 = 250 bytes, the configured
  // limit, and passes; the next has 251 and is refused.
  const std::string t250 = "/" + std::string(249, 'a');
  const std::string t251 = "/" + std::string(250, 'a');
  struct Case {
    std::string name;
    InspectedRequest req;
    std::string error;  // exact text, or a prefix when it ends with "..."
    std::vector<std::string> vectors;
  };
  const Case cases[] = {
      {"allowed GET", Request("GET", "/x?a=1&b=2"), "", {}},
      {"method", Request("PUT", "/x"), "Method denied: PUT, /x", {"METHOD"}},
      {"method is case-sensitive", Request("get", "/x"), "Method denied: get, /x", {"METHOD"}},
      {"method before length", Request("PUT", t251), "Method denied: PUT, " + t251, {"METHOD"}},
      {"250 bytes", Request("GET", t250), "", {}},
      {"251 bytes", Request("GET", t251), "URL too long: 251, " + t251, {"URL"}},
      {"browser UA",
       Request("GET", "/", {{{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"}}}),
       "",
       {}},
      {"UA injection",
       Request("GET", "/", {{{"User-Agent", "<script>alert(1)</script>"}}}),
       "HEADERS check: [UA] ...",
       {"UA"}},
      {"GET with a body",
       Request("GET", "/", {}, 10, "0123456789"),
       "PAYLOAD check: GET method payload should be empty",
       {}},
      {"GET chunked", Request("GET", "/", {}, -1, "abc"), "", {}},
      {"SIMPLE in query", Request("GET", "/?u=a::b"), "GET check: [URL] ...", {"URL"}},
      {"encoded script in query",
       Request("GET", "/?q=%3Cscript%3E"),
       "GET check: [URL] ...",
       {"URL"}},
      {"traversal in path", Request("GET", "/../../etc/passwd"), "GET check: [URL] ...", {"URL"}},
      {"SIMPLE not in cookies", Request("GET", "/", {{{"Cookie", "c=a::b"}}}), "", {}},
      {"cookies joined",
       Request("GET", "/", {{{"Cookie", "x=union%20sel"}, {"Cookie", "y=ect%201"}}}),
       "COOKIE check: [COOKIE] ...",
       {"COOKIE"}},
      {"CSRF cookie not scanned",
       Request("GET", "/", {{{"Cookie", "zolt-CSRF=1 union select 1"}}}),
       "",
       {}},
      {"cookie a strict parser refuses",
       Request("GET", "/", {{{"Cookie", "x=\"1 union select 1"}}}),
       "COOKIE check: [COOKIE] ...",
       {"COOKIE"}},
      {"multipart without parameters is not an upload",
       Request("POST", "/", {{{"Content-Type", "multipart/form-data"}}}, 3, "abc"),
       "",
       {}},
      {"upload",
       Request("POST", "/", {{{"Content-Type", " Multipart/Form-Data; boundary=x"}}}, 3, "abc"),
       "POST check: upload refused",
       {}},
      {"form field values joined",
       Request("POST", "/", kForm, 19, "a=union+sel&a=ect+1"),
       "POST check: [FORM] ...",
       {"FORM"}},
      {"bad escape in the query of a form post",
       Request("POST", "/?a=%zz", kForm, 3, "b=1"),
       "POST check: ParseForm() failed: invalid URL escape \"%zz\"",
       {}},
  };
  // Copied because the table is const and CheckRequest takes a request it may change.
  for (auto c : cases) {
    reports.clear();
    auto s = CheckRequest(ctx, c.req);
    const std::string error = s ? "" : s.error().message();
    if (c.error.ends_with("...")) {
      // Only the text before the three dots is compared, so the tail of a scan error, which
      // describes the finding, is not pinned here.
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(Vectors(), c.vectors) << c.name;
    for (const auto& r : reports) EXPECT_TRUE(r.detector && !r.sanitizer) << c.name;
  }
  // Just one case reaches the upload check: the content type with a boundary, despite its leading
  // space and capitals. Plain "multipart/form-data" without parameters must not count as an
  // upload.
  EXPECT_EQ(uploads, 1);
}

TEST(UserAgentForScan, DropsTheSemicolonBeforeCommonPlatformTokens) {
  struct Case {
    std::string in, out;
  };
  // A semicolon goes only when a space and one of the tokens follow directly, in matching case. So
  // ";; Win" loses just its second semicolon, and "a;Win; win" keeps both: the first has no space
  // after it, the second has a lower-case token.
  const Case cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Mozilla/5.0 (Windows NT 10.0 Win64; x64)"},
      {"(iPhone; CPU iPhone OS 17_0; WOW64)", "(iPhone CPU iPhone OS 17_0 WOW64)"},
      {";; Win", "; Win"},
      {"a; Win", "a Win"},
      {"a; Wi", "a; Wi"},
      {"a;Win; win", "a;Win; win"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UserAgentForScan(c.in), c.out) << c.in;
}

TEST_F(Checks, FindingsOfTheirOwn) {
  auto method = Request("PATCH", "/p");
  ASSERT_FALSE(CheckRequest(ctx, method));
  // 30 bytes, 230 zeros and an 18-byte tail make 278, above the limit of 250. The reported value
  // is shortened to the first 15 and the last 20 bytes, which is why two zeros stand before the
  // tail.
  const std::string target =
      "/abcdefghijklmnopqrstuvwxyz?q=" + std::string(230, '0') + "tail-of-the-target";
  auto longTarget = Request("GET", target);
  ASSERT_FALSE(CheckRequest(ctx, longTarget));
  ASSERT_EQ(reports.size(), 2u);
  const InjectionDetector& m = *reports[0].detector;
  EXPECT_EQ(m.Scope, "METHOD");
  EXPECT_EQ(m.Value, "PATCH");
  EXPECT_EQ(m.Score, 50);
  EXPECT_EQ(m.Sample, "bad PATCH");
  const InjectionDetector& l = *reports[1].detector;
  EXPECT_EQ(l.Scope, "LENGTH");
  EXPECT_EQ(l.Value, "/abcdefghijklmn.. ..00tail-of-the-target");
  EXPECT_EQ(l.Score, 15);
  EXPECT_EQ(l.Sample, "len=" + std::to_string(target.size()));

  // A limit below the size of both parts still gives a well-formed value.
  auto config = std::make_shared<Configuration>(*ctx.config);
  // With a limit of 3 the 5-byte target is too long, yet shorter than either part of the shortened
  // value, so each part is the whole target.
  config->URLLength = 3;
  ctx.config = config;
  auto shortTarget = Request("GET", "/abcd");
  ASSERT_FALSE(CheckRequest(ctx, shortTarget));
  EXPECT_EQ(reports.back().detector->Value, "/abcd.. ../abcd");
}

TEST_F(Checks, ScanFindingsNameTheSample) {
  struct Case {
    std::string target;
    std::string scope, sample;
  };
  const Case cases[] = {
      {"/?u=a::b", "SIMPLE", "::"},
      {"/?q=%3Cscript%3E", "HTML", "<script"},
  };
  for (const auto& c : cases) {
    reports.clear();
    auto req = Request("GET", c.target);
    auto s = checkGET(ctx, req);
    ASSERT_FALSE(s) << c.target;
    ASSERT_EQ(reports.size(), 1u) << c.target;
    EXPECT_EQ(reports[0].detector->Scope, c.scope) << c.target;
    EXPECT_EQ(reports[0].detector->Sample, c.sample) << c.target;
    // Called directly, checkGET returns the finding's own text; the "GET check: " prefix seen in
    // PipelineVerdicts is added outside it.
    EXPECT_EQ(s.error().message(), reports[0].detector->String("URL"));
  }
}

// Where a finding was made: the query pair whose value holds the sample,
// the form field, the cookie; nothing for the path or the User-Agent.
TEST_F(Checks, FindingsNameTheirField) {
  struct Case {
    std::string name;
    InspectedRequest req;
    std::string vector, field;
  };
  // The field is reported by its decoded name, as the pair named "<script>" shows. In the pair
  // decoded twice, "%253C" becomes "%3C" and then "<", and the finding must still lead back to
  // "deep".
  Case cases[] = {
      {"query pair", Request("GET", "/?a=1&q=%3Cscript%3E&z=2"), "URL", "q"},
      {"first of two pairs", Request("GET", "/?b=%3Cscript%3E&q=ok"), "URL", "b"},
      {"pair decoded twice", Request("GET", "/?a=1&deep=%253Cscript%253E"), "URL", "deep"},
      {"a pair's name", Request("GET", "/?%3Cscript%3E=1&a=2"), "URL", "<script>"},
      {"path", Request("GET", "/%3Cscript%3E/x"), "URL", ""},
      {"form field", Request("POST", "/f", kForm, 30, "name=x&comment=%3Cscript%3Ex"), "FORM",
       "comment"},
      {"cookie", Request("GET", "/", {{{"Cookie", "sid=1; pref=<script>x"}}}), "COOKIE", "pref"},
      {"user agent", Request("GET", "/", {{{"User-Agent", "<script>alert(1)</script>"}}}), "UA",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    ASSERT_FALSE(CheckRequest(ctx, c.req));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].vector, c.vector);
    EXPECT_EQ(reports[0].field, c.field);
  }
  // With exclusions in force the query goes through the pairs' own scans:
  // the field is still named.
  const Exclusion other{"", "", "URL:other", "no-such-sample"};
  // The context keeps the address of a local object, so the list is emptied again before the test
  // ends.
  ctx.exclusions = {&other};
  auto req = Request("GET", "/?other=1&q=%3Cscript%3E");
  reports.clear();
  ASSERT_FALSE(checkGET(ctx, req));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].field, "q");
  ctx.exclusions.clear();
}

TEST_F(Checks, QuerySanitizing) {
  struct Case {
    std::string query;
    std::string rebuilt;  // "" when the query must stay as it was
    std::vector<std::string> changed;
    std::map<std::string, std::string> reportedValues;
  };
  // A query is rebuilt only if sanitising changes a value. The rebuild sorts the names, keeps the
  // first value of a repeated one and encodes again: "1<2" becomes "1&lt;2", then "1%26lt%3B2".
  // The value "50%" stays when nothing else changes, but comes out empty in a rebuild, without
  // being listed as changed.
  const Case cases[] = {
      {"a=1&b=2", "", {}, {}},
      {"id=%3Cb%3E", "", {}, {}},
      {"tag=a&tag=b", "", {}, {}},
      {"id=7&v=1%3C2", "id=7&v=1%26lt%3B2", {"v"}, {{"id", "7"}, {"v", "1&lt;2"}}},
      {"tag=a&tag=b&v=1%3C2", "tag=a&v=1%26lt%3B2", {"v"}, {{"tag", "a"}, {"v", "1&lt;2"}}},
      {"v=50%25", "", {}, {}},
      {"v=50%25&w=1%3C2", "v=&w=1%26lt%3B2", {"w"}, {{"v", ""}, {"w", "1&lt;2"}}},
      // Secrets are rebuilt like any value but never reported in the clear.
      {"password=it%27s&zolt-CSRF=tok3n&n=x",
       "n=x&password=its&zolt-CSRF=tok3n",
       {"password"},
       {{"n", "x"}, {"password", "***"}, {"zolt-CSRF", "***"}}},
  };
  for (const auto& c : cases) {
    reports.clear();
    auto req = Request("GET", "/p?" + c.query);
    ASSERT_TRUE(checkGET(ctx, req)) << c.query;
    EXPECT_EQ(req.RawQuery, c.rebuilt.empty() ? c.query : c.rebuilt) << c.query;
    if (c.changed.empty()) {
      EXPECT_TRUE(reports.empty()) << c.query;
      continue;
    }
    ASSERT_EQ(reports.size(), 1u) << c.query;
    EXPECT_EQ(reports[0].vector, "URL");
    EXPECT_EQ(reports[0].detector, nullptr);
    ASSERT_NE(reports[0].sanitizer, nullptr);
    EXPECT_EQ(reports[0].sanitizer->Changed, c.changed) << c.query;
    EXPECT_EQ(reports[0].sanitizer->Values, c.reportedValues) << c.query;
  }
}

TEST_F(Checks, FormRewriting) {
  // Two bytes for "a=" and kMaxFormBytes - 2 more make a body of exactly the limit; a case below
  // adds one byte to go over it.
  const std::string big = "a=" + std::string(kMaxFormBytes - 2, 'x');
  struct Case {
    std::string name;
    InspectedRequest req;
    std::string error;
    std::string body;  // the forwarded body
  };
  // Unlike a query, a form is always written anew, sorted by name and with all values of a
  // repeated name kept. The two quote cases differ in when the quote appears: one already there
  // for the HTML sanitizer becomes "&#39;", while "%2527" is still "%27" at that point, is decoded
  // afterwards and becomes "&apos;".
  const Case cases[] = {
      {"sorted and re-encoded", Request("POST", "/", kForm, 13, "b=2&a=x+y&a=z"), "",
       "a=x+y&a=z&b=2"},
      {"unknown length", Request("POST", "/", kForm, -1, "b=%41"), "", "b=A"},
      {"query pairs stay out of the body", Request("POST", "/?q=1", kForm, 3, "b=2"), "", "b=2"},
      {"sanitised names collect values",
       Request("PATCH", "/", kForm, 26, "Phone=%2B1+(555)&phone=2&x"), "",
       "Phone=1+555&phone=2&x="},
      {"quotes kept by the HTML sanitizer",
       Request("POST", "/", kForm, -1, "c=%3Cb+title%3D%22it%27s%22%3Ex%3C%2Fb%3E"), "",
       "c=%3Cb+title%3D%26quot%3Bit%26%2339%3Bs%26quot%3B%3Ex%3C%2Fb%3E"},
      {"quotes decoded after the sanitizer", Request("POST", "/", kForm, -1, "c=1<2+%2527%2522"),
       "", "c=1%26lt%3B2+%26apos%3B%26quot%3B"},
      {"exactly the limit", Request("POST", "/", kForm, -1, big), "", big},
      {"over the limit", Request("POST", "/", kForm, -1, big + "x"),
       "ParseForm() failed: form body larger than 10485760 bytes", ""},
      {"bad escape in the body", Request("PUT", "/", kForm, 8, "a=1&b=%G"),
       "ParseForm() failed: invalid URL escape \"%G\"", ""},
      {"no body read for DELETE", Request("DELETE", "/", kForm, -1, "a=1"), "", ""},
  };
  for (auto c : cases) {
    auto* counting = dynamic_cast<CountingBody*>(c.req.Body.get());
    // checkFORM replaces the request's body; this reference keeps the original alive, so that its
    // read count can be checked afterwards through the raw pointer.
    auto keep = c.req.Body;
    auto s = checkFORM(ctx, c.req);
    EXPECT_EQ(s ? "" : s.error().message(), c.error) << c.name;
    // Rewriting a form reports nothing, even when values changed. The list is never cleared in
    // this loop, so a finding from an earlier case would show as well.
    EXPECT_TRUE(reports.empty()) << c.name;
    ASSERT_NE(counting, nullptr) << c.name;
    EXPECT_EQ(counting->reads, c.req.Method == "DELETE" ? 0 : 1) << c.name;
    if (!c.error.empty()) continue;
    // The DELETE case gets here too: its body is not read but replaced by an empty one, so "" is
    // expected, not the marker, with a length of 0.
    const std::string body = BodyOf(c.req);
    // Compared as a bool and cut to 200 bytes, since a mismatch in the largest case would
    // otherwise print megabytes.
    EXPECT_TRUE(body == c.body) << c.name << ": " << body.substr(0, 200);
    EXPECT_EQ(c.req.ContentLength, static_cast<int64_t>(c.body.size())) << c.name;
    EXPECT_EQ(c.req.Header.Get("Content-Length"), std::to_string(c.body.size())) << c.name;
  }
}

TEST_F(Checks, FormEdgeCases) {
  testing::LogCapture log;
  // A declared length of 0 is logged and passes untouched.
  auto empty = Request("GET", "/", kForm);
  ASSERT_TRUE(checkPOST(ctx, empty));
  EXPECT_EQ(log.Count("ERR: checkFORM: ContentLength=0"), 1);
  EXPECT_EQ(empty.Body, nullptr);
  EXPECT_EQ(empty.Header.Get("Content-Length"), "");

  // A body that cannot be read fails the form check.
  auto broken = Request("POST", "/", kForm);
  // Set by hand because Request makes no body for a length of 0. The body fails before its bytes
  // matter.
  broken.ContentLength = 5;
  broken.Body = std::make_shared<CountingBody>("", platform::Error("connection reset"));
  auto s = checkFORM(ctx, broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ParseForm() failed: connection reset");
}

}  // namespace
}  // namespace zolt

namespace zolt {
namespace {

// Skip rules exempt exactly the fields they name, in their scope: the path
// and every other field are still scanned and sanitised.
TEST_F(Checks, SkipRulesExemptTheirFieldsOnly) {
  auto config = std::make_shared<Configuration>(*ctx.config);
  // A rule is a scope and a field name, matched in exact case: "URL:q" does not cover "Q". The two
  // lists are independent, so "URL:html" escapes rewriting but is still scanned, while
  // "FORM:message" is in both and goes on as sent.
  config->skipDetection = {"URL:q", "FORM:message", "COOKIE:pref"};
  config->skipSanitize = {"URL:html", "FORM:message"};
  ctx.config = config;
  const Headers sqlCookie{{{"Cookie", "pref=union select 1; other=x"}}};
  const Headers badCookie{{{"Cookie", "pref=x; other=union select 1"}}};
  struct Case {
    std::string name;
    InspectedRequest req;
    bool passes;
    std::string forwarded;  // the query (GET) or the body (POST) that goes on
  };
  Case cases[] = {
      {"skipped query field", Request("GET", "/s?q=union+select+1&n=2"), true,
       "q=union+select+1&n=2"},
      {"another query field", Request("GET", "/s?q=1&n=union+select+1"), false, ""},
      {"the path is still scanned", Request("GET", "/union%20select%201?q=1"), false, ""},
      {"a name that differs in case", Request("GET", "/s?Q=union+select+1"), false, ""},
      {"sanitised except the skipped one", Request("GET", "/s?html=%3Cb%3E&v=1%3C2"), true,
       "html=%3Cb%3E&v=1%26lt%3B2"},
      {"skipped form field, kept as sent",
       Request("POST", "/", kForm, -1, "message=it%27s+a+union+select+1&b=%3Cb%3E"), true,
       "b=%3Cb%3E%3C%2Fb%3E&message=it%27s+a+union+select+1"},
      {"another form field", Request("POST", "/", kForm, -1, "message=1&b=union+select+1"), false,
       ""},
      {"skipped cookie", Request("GET", "/", sqlCookie), true, ""},
      {"another cookie", Request("GET", "/", badCookie), false, ""},
  };
  for (auto& c : cases) {
    reports.clear();
    platform::Status s;
    if (c.req.Method == "POST") {
      s = checkFORM(ctx, c.req);
    } else {
      s = checkGET(ctx, c.req);
      // Cookies are checked only once the query has passed, so for a GET a pass means that both
      // checks passed.
      if (s) s = checkCookies(ctx, c.req);
    }
    EXPECT_EQ(static_cast<bool>(s), c.passes) << c.name;
    if (!c.passes) {
      EXPECT_FALSE(reports.empty()) << c.name;
      continue;
    }
    // An empty string means there is no forwarded text to compare, as for the skipped cookie,
    // where only the verdict counts.
    if (c.forwarded.empty()) continue;
    EXPECT_EQ(c.req.Method == "POST" ? BodyOf(c.req) : c.req.RawQuery, c.forwarded) << c.name;
  }
}

}  // namespace
}  // namespace zolt
