// Cost of inspecting one request over the full default catalogue: a benign
// GET mix (path, query, cookies, browser User-Agent) and a benign form POST
// mix, each through the whole check pipeline; and the HTML sanitizer on
// plain text and on markup.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "detect/sample_catalogue.h"
#include "inspect/checks.h"
#include "log/log_manager.h"
#include "sanitize/html_sanitizer.h"

namespace {

using namespace zolt;

CheckContext Context() {
  // A function-local static runs its initializer once, so however many benchmarks call Context,
  // the catalogue is merged and published a single time and the log is discarded before any check
  // is timed.
  static const bool published = [] {
    SampleConfig none;
    PublishCatalogue(MergeSamples(none));
    Log().Discard();
    return true;
  }();
  (void)published;
  auto config = std::make_shared<Configuration>();
  config->Methods = {"GET", "POST", "HEAD"};
  // The longest GET target below has 42 characters, well under this value.
  config->URLLength = 250;
  config->CSRFField = "zolt-CSRF";
  CheckContext ctx;
  ctx.config = config;
  // The callback does nothing, so a report would add almost no cost to the timing.
  ctx.report = [](std::string_view, std::shared_ptr<InjectionDetector>,
                  std::shared_ptr<FormSanitizer>, std::string_view) {};
  return ctx;
}

InspectedRequest Get(const std::string& target) {
  InspectedRequest r;
  r.Method = "GET";
  r.RequestURI = target;
  // For "/static/app.js?v=1234" q is 14, giving the path "/static/app.js" and the query "v=1234".
  // Without a "?" q is npos: substr(0, npos) is the whole target, but the query needs its own
  // case, since npos + 1 wraps to 0 and would copy the whole target into it.
  const size_t q = target.find('?');
  r.Path = target.substr(0, q);
  r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.Header.Add("User-Agent",
               "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/120.0 Safari/537.36");
  r.Header.Add("Cookie", "session=4f9a8b7c6d5e; theme=dark; lang=en");
  return r;
}

void BM_CheckRequestGET(benchmark::State& state) {
  const CheckContext ctx = Context();
  const std::vector<std::string> targets = {
      "/", "/products/shoes/running-shoe-42.html", "/search?q=summer+dresses&page=2&sort=price",
      "/static/app.js?v=1234", "/account/orders?id=981&status=shipped"};
  size_t i = 0;
  for (auto _ : state) {
    // CheckRequest gets a fresh request each pass, so no change made to one reaches the next.
    // Building it is timed as well, and the result is an average over the five targets taken in
    // turn.
    InspectedRequest r = Get(targets[i++ % targets.size()]);
    auto s = CheckRequest(ctx, r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckRequestGET);

void BM_CheckRequestFormPOST(benchmark::State& state) {
  const CheckContext ctx = Context();
  const std::vector<std::string> bodies = {
      "username=alice&password=s3cret%21&remember=1",
      "firstname=Jos%C3%A9&lastname=Garc%C3%ADa&email=jose%40example.com&phone=%2B34+600+123+456",
      "title=Weekend+plans&comment=Shall+we+meet+at+the+park+on+Saturday%3F+Bring+snacks.",
      "q=blue+shoes&page=3&sort=price_asc&color=%23336699"};
  size_t i = 0;
  for (auto _ : state) {
    // Get supplies the browser User-Agent and the cookie, and the lines below turn the request
    // into a form POST. "/submit" has no "?", so the query stays empty and the form fields come
    // from the body alone.
    InspectedRequest r = Get("/submit");
    r.Method = "POST";
    r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    const std::string& body = bodies[i++ % bodies.size()];
    // The length is taken from the same string that fills the body, so the two agree for each of
    // the four forms.
    r.ContentLength = static_cast<int64_t>(body.size());
    r.Body = std::make_shared<BufferedBody>(body);
    auto s = CheckRequest(ctx, r);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckRequestFormPOST);

void BM_HTMLSanitizer(benchmark::State& state) {
  const std::string inputs[] = {
      "Shall we meet at the park on Saturday? Bring snacks.",
      "<p>Hello <b>world</b>, see <a href=\"https://example.com\" onclick=\"x()\">this</a>"
      "<script>alert(1)</script></p>"};
  // Argument 0 picks the plain text and 1 the markup. The array has no other entries, so a further
  // Arg needs a further input.
  const std::string& in = inputs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(SharedHTMLSanitizer().Sanitize(in));
}
BENCHMARK(BM_HTMLSanitizer)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
