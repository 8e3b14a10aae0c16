// Cost of the injection detector over the full default catalogue: the
// merge (once per configuration load) and the scan of typical texts (once
// per inspected field), against a plain sample-by-sample search.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "detect/helpers.h"
#include "detect/injection_detector.h"
#include "detect/sample_catalogue.h"

namespace {

using namespace zolt;

// The merge runs once, in the static's initializer, and each later call returns the same shared
// catalogue. Callers fetch it before their timing loop, so the first call's merge is not measured.
std::shared_ptr<const SampleCatalogue> DefaultCatalogue() {
  static const auto cat = [] {
    SampleConfig none;
    return MergeSamples(none);
  }();
  return cat;
}

// The benchmarks index this list with state.range(0), and DenseRange(0, 4) needs exactly these
// five entries: a shorter list would be read past its end, and an added text would not run until
// the ranges grow.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    // The sentence is 57 bytes long, so the loop stops after 71 copies, at 4047 bytes.
    std::string form;
    while (form.size() < 4000) form += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    return std::vector<std::string>{
        "/products/shoes/running-shoe-42.html",
        "q=summer+dresses&page=2&sort=price_asc",
        "id=1%20UNION%20SELECT%20username,password%20FROM%20users--",
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0",
        form,
    };
  }();
  return texts;
}

void BM_MergeDefaultCatalogue(benchmark::State& state) {
  for (auto _ : state) {
    // Made inside the loop, so each pass merges from a fresh default configuration, whose
    // construction is timed too.
    SampleConfig none;
    benchmark::DoNotOptimize(MergeSamples(none));
  }
}
BENCHMARK(BM_MergeDefaultCatalogue)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BuildIndex(benchmark::State& state) {
  const auto cat = DefaultCatalogue();
  // These views own no text. The local cat keeps the catalogue alive while the indexes are built
  // from them.
  std::vector<std::string_view> lits;
  for (uint32_t i = 0; i < cat->LiteralCount(); ++i) lits.push_back(cat->Literal(i));
  for (auto _ : state) {
    SampleIndex index(lits);
    benchmark::DoNotOptimize(index.States());
  }
  // The counters come from two further builds after the loop, so they add nothing to the measured
  // time.
  state.counters["states"] = static_cast<double>(SampleIndex(lits).States());
  state.counters["MiB"] = static_cast<double>(SampleIndex(lits).MemoryBytes()) / (1 << 20);
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole IsInjection: decoding passes, variants and the indexed search.
void BM_IsInjection(benchmark::State& state) {
  const auto cat = DefaultCatalogue();
  const std::string& text = Texts()[static_cast<size_t>(state.range(0))];
  bool verdict = false;
  for (auto _ : state) {
    // A new detector for each pass keeps a Score from the previous one out of the result. Its
    // construction and SetCatalogue are therefore part of the time.
    InjectionDetector d(text);
    d.SetCatalogue(cat);
    // The verdict is kept outside the loop because the label below reports it; every pass checks
    // the same text.
    verdict = d.IsInjection(true);
    benchmark::DoNotOptimize(d.Score);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes, " + (verdict ? "injection" : "clean"));
}
BENCHMARK(BM_IsInjection)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

// One search of one variant: the index against every sample in turn.
void BM_SearchOneVariant_Index(benchmark::State& state) {
  const auto cat = DefaultCatalogue();
  const std::string& text = Texts()[static_cast<size_t>(state.range(0))];
  // Unlike BM_IsInjection, one detector serves all passes and gets the text as an argument, so
  // only the MatchedInjections call is timed.
  InjectionDetector d;
  d.SetCatalogue(cat);
  for (auto _ : state) benchmark::DoNotOptimize(d.MatchedInjections(text, true, false));
}
BENCHMARK(BM_SearchOneVariant_Index)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_SearchOneVariant_SampleBySample(benchmark::State& state) {
  const auto cat = DefaultCatalogue();
  const std::string& text = Texts()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    size_t n = 0;
    // Each sample searches the text anew, so the work grows with the number of samples. Summing
    // the result sizes into n gives the optimizer a value it cannot drop.
    for (const auto& set : cat->Sets())
      for (const auto& s : set.samples) n += substrIndexes(text, s).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_SearchOneVariant_SampleBySample)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
