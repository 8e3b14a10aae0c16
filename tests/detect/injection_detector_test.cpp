// The detector: decoding passes, normalised forms, the word-boundary rule,
// scoring, and agreement of the indexed search with a plain sample-by-sample
// search over the full catalogue.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "detect/helpers.h"
#include "detect/injection_detector.h"
#include "detect/reference_search.h"
#include "detect/sample_catalogue.h"
#include "platform/color.h"

namespace zolt {
namespace {

std::shared_ptr<const SampleCatalogue> Catalogue(std::vector<SampleSet> sets,
                                                 std::vector<std::string> exceptions = {}) {
  return std::make_shared<const SampleCatalogue>(std::move(sets), std::move(exceptions));
}

const std::vector<SampleSet> kSQL = {{"SQL", {"union select", "select 1", "order by"}}};

std::shared_ptr<InjectionDetector> Detector(std::string value,
                                            std::shared_ptr<const SampleCatalogue> cat) {
  auto d = NewInjectionDetector(std::move(value));
  d->SetCatalogue(std::move(cat));
  return d;
}

TEST(InjectionDetector, DecodingVariants) {
  struct Case {
    std::string value;
    std::vector<std::string> forms;
  };
  const Case cases[] = {
      {"Hello", {"Hello", "HELLO", "hello"}},
      {"a+b", {"a+b", "A B", "a b"}},
      {"abc%4", {"abc%4", "abc", "ABC"}},  // a trailing lone escape is cut out
      {"abc%a", {"abc%a"}},                // the cut looks for "%A"
      {"%3Cb%3e", {"%3Cb%3e", "<B>", "<b>"}},
      // The literal reading decodes the lower-cased text: "\x41" is "A".
      {"\\x41&lt;", {"\\x41&lt;", "\\X41&LT;", "A&lt;", "A<", "a<"}},
      {"it's", {"it's", "IT'S", "its"}},
      // A bare double quote makes the literal reading fail; the normalised
      // forms then remove commas, backslashes, quotes and white space.
      {"A,B\\\"C\"\tD", {"A,B\\\"C\"\tD", "a b\\\"c\"\td", "a b\"c\"\td", "a bc\td", "a bc d"}},
  };
  for (const auto& c : cases) {
    const auto v = InjectionDetector::variants(c.value);
    EXPECT_TRUE(v.settled) << c.value;
    EXPECT_EQ(v.forms, c.forms) << c.value;
  }
}

// Values that only the case mapping and plus signs can change take a shortcut past the
// decoding passes; it must give exactly the forms the passes give, for
// those values and for the ones next to them that must not take it.
TEST(InjectionDetector, CaseOnlyShortcutGivesTheFormsOfThePasses) {
  std::vector<std::string> values = {
      "winter boots", "Winter, Boots", "ID=1 OR 1=1", "a'b",  "q_ a+B", "",
      " x  y ",       "a%20b",         "a+b",         "a\\b", "a\"b",   "a&amp;b",
      "a\tb",         "caf\xc3\xa9",   "\x7f"};
  const std::string alphabet = "aZq+ ,'\"\\%&;#2Ff\t\n\x01\x7f\xc3\xa9<>=()/.-_";
  std::mt19937 rng(11);
  // Accented letters: the ones whose case the shortcut maps ("é", "É",
  // "À", "þ", "Þ", "ö", "Ö"), with plain letters and marks, then their
  // neighbours that it must not take ("ß", "ÿ", "×", "÷", a no-break space,
  // a long s, the Kelvin sign, a lone lead byte, a lone continuation byte).
  const std::vector<std::string> accented = {
      "\xc3\xa9", "\xc3\x89", "\xc3\x80", "\xc3\xbe", "\xc3\x9e", "\xc3\xb6",
      "\xc3\x96", "a",        "Z",        "+",        " ",        "q",
      "\xc3\x9f", "\xc3\xbf", "\xc3\x97", "\xc3\xb7", "\xc2\xa0", "\xc5\xbf",
      "\xe2\x84\xaa", "\xc3",   "\xa9"};
  constexpr size_t kMapped = 12;
  for (int i = 0; i < 30000; ++i) {
    std::string v;
    // A quarter long enough to be read eight bytes at a time, more than once.
    const size_t n = rng() % (i % 4 == 3 ? 40 : 12);
    if (i % 3 == 2) {
      // A third from accented letters, half of them from the mapped ones
      // and plain letters and marks only.
      const size_t span = i % 2 ? accented.size() : kMapped;
      for (size_t k = 0; k < n; ++k) v += accented[rng() % span];
    } else {
      // Half the rest from the letters and marks the shortcut accepts.
      const size_t span = i % 2 ? alphabet.size() : 5;
      for (size_t k = 0; k < n; ++k) v.push_back(alphabet[rng() % span]);
    }
    values.push_back(v);
  }
  for (const auto& v : values) {
    const auto fast = InjectionDetector::variants(v);
    const auto slow = InjectionDetector::variants(v, false);
    ASSERT_EQ(fast.settled, slow.settled) << v;
    ASSERT_EQ(fast.forms, slow.forms) << v;
    ASSERT_EQ(fast.last, slow.last) << v;
    // The texts searched, made directly for the plainest values.
    const auto fastTexts = InjectionDetector::searchTexts(v);
    const auto slowTexts = InjectionDetector::searchTexts(v, false);
    ASSERT_EQ(fastTexts.settled, slowTexts.settled) << v;
    ASSERT_EQ(fastTexts.forms, slowTexts.forms) << v;
    ASSERT_EQ(fastTexts.last, slowTexts.last) << v;
    // A scan searches a value of printable ASCII without upper-case
    // letters, escapes, plus signs, commas or quotes, single-spaced, as it
    // is: the passes must give it as its only text.
    const bool lowerPlain =
        !v.empty() && v.front() != ' ' && v.back() != ' ' && v.find("  ") == std::string::npos &&
        std::all_of(v.begin(), v.end(), [](char c) {
          return c >= 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z') &&
                 std::string_view("%\\\"&+,'").find(c) == std::string_view::npos;
        });
    if (lowerPlain) {
      ASSERT_TRUE(slowTexts.settled) << v;
      ASSERT_EQ(slowTexts.forms, std::vector<std::string>{v}) << v;
    }
  }
}

TEST(InjectionDetector, SearchTextsAreTheFormsLowerCasedEachOnce) {
  struct Case {
    std::string value;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"Hello", {"hello"}},
      {"Winter+Boots", {"winter+boots", "winter boots"}},
      {" x++y ", {" x++y ", " x  y ", "x y"}},
      {"it's", {"it's", "its"}},
      {"%3Cb%3e", {"%3cb%3e", "<b>"}},
      {"CAF\xc3\x89", {"caf\xc3\xa9"}},  // lower-cased beyond ASCII
  };
  for (const auto& c : cases) {
    const auto t = InjectionDetector::searchTexts(c.value);
    EXPECT_TRUE(t.settled) << c.value;
    EXPECT_EQ(t.forms, c.texts) << c.value;
  }
  const auto unsettled = InjectionDetector::searchTexts("%252525253C");
  EXPECT_FALSE(unsettled.settled);
  EXPECT_TRUE(unsettled.forms.empty());
}

TEST(InjectionDetector, FourLevelsOfEncodingSettleFiveDoNot) {
  EXPECT_TRUE(InjectionDetector::variants("%2525253C").settled);
  EXPECT_TRUE(InjectionDetector::variants("%2525253C").forms.back() == "<");

  platform::color::SetEnabled(false);
  auto d = Detector("%252525253C\x1b[2J", Catalogue(kSQL));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(d->IsInjection(true));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(d->Score, 0);
  EXPECT_EQ(d->Scope, "");
  // The inspected text cannot put control sequences on the console.
  EXPECT_EQ(out,
            "Stopped to unescape/decode as it has been done too many times..\n"
            "[<\\x1b[2j]\n");
}

TEST(InjectionDetector, VerdictsAndScores) {
  struct Case {
    std::string value;
    std::vector<SampleSet> sets;
    std::vector<std::string> exceptions;
    bool includeSimple;
    bool injection;
    int64_t score;
    std::string scope;
    std::string sample;
  };
  const std::vector<SampleSet> unionOnly = {{"SQL", {"union select"}}};
  const std::vector<SampleSet> simple = {{"SIMPLE", {"../"}}};
  const Case cases[] = {
      {"id=1 UNION SELECT 1", kSQL, {}, false, true, 24, "SQL", "select 1"},
      {"1 union%20select 1", kSQL, {}, false, true, 10, "SQL", "select 1"},
      {"x union,select 1", unionOnly, {}, false, true, 14, "SQL", "union select"},
      {"border by", kSQL, {}, false, false, 0, "", ""},
      {"order by", kSQL, {}, false, true, 10, "SQL", "order by"},
      {"UNIONSELECT", kSQL, {}, false, false, 0, "", ""},
      {"%2525253Corder%20by", kSQL, {}, false, true, 10, "SQL", "order by"},
      {"union select 1", kSQL, {"select 1"}, false, false, 0, "", ""},
      {"../etc", simple, {}, false, false, 0, "", ""},
      {"../etc", simple, {}, true, true, 5, "SIMPLE", "../"},
      {"//", kSQL, {}, true, false, 0, "", ""},
      // Occurrences for the score are counted before the exceptions are cut:
      // "a-b ab" has one "ab", the cut text "ab ab" two accepted ones.
      {"a-b ab", {{"SQL", {"ab"}}}, {"-"}, false, true, 2 * (1 + 2 + 1), "SQL", "ab"},
      // A sample found three times is counted three times.
      {"1 order by 2 order by 3 order by",
       kSQL,
       {},
       false,
       true,
       3 * (1 + 8 + 3),
       "SQL",
       "order by"},
  };
  for (const auto& c : cases) {
    auto d = Detector(c.value, Catalogue(c.sets, c.exceptions));
    d->Score = 99;  // a scan always overwrites it
    EXPECT_EQ(d->IsInjection(c.includeSimple), c.injection) << c.value;
    EXPECT_EQ(d->Score, c.score) << c.value;
    EXPECT_EQ(d->Scope, c.scope) << c.value;
    EXPECT_EQ(d->Sample, c.sample) << c.value;
  }
}

TEST(InjectionDetector, TrivialValuesAreNotScanned) {
  for (const char* v : {"", "/", " "}) {
    auto d = Detector(v, Catalogue({{"SQL", {"/", " "}}}));
    d->Score = 7;
    EXPECT_FALSE(d->IsInjection(true)) << v;
    EXPECT_EQ(d->Score, 7) << v;
  }
}

TEST(InjectionDetector, WordBoundaryRule) {
  struct Case {
    std::string sample;
    std::string text;
    size_t accepted;
  };
  const Case cases[] = {
      {"order by", "border by", 0},
      {"order by", "x order by 1", 1},
      {"order by", "order bye", 0},
      {"sleep(", "asleep(", 0},
      {"sleep(", "x=sleep(", 1},
      {"sleep(", "sleep(x", 1},
      {"../", "a../b", 1},
      {"1=1", "a1=1a", 1},
      {"ab", "ab", 1},
      {"ab", "xab ab abx", 1},
      {"aa", "aaa", 0},
      {"aa", "aaaa", 0},
      {"aa", "aa aa,aa", 3},
      {"é", "éé", 2},  // non-ASCII bytes are no letters
  };
  for (const auto& c : cases) {
    InjectionDetector d;
    d.SetCatalogue(Catalogue({{"SQL", {c.sample}}}));
    EXPECT_EQ(d.MatchedInjections(c.text, false, false).size(), c.accepted)
        << c.sample << " in " << c.text;
  }
}

TEST(InjectionDetector, MatchedInjectionsOrderAndFirstOnly) {
  InjectionDetector d;
  d.SetCatalogue(Catalogue({{"SIMPLE", {"::"}},
                            {"SQL", {"select 1", "union select"}},
                            {"SRC", {"union select", "eval("}}}));
  const std::string text = "a::b union select 1 union select eval(";
  EXPECT_EQ(d.MatchedInjections(text, true, false),
            (std::vector<std::string>{"::", "select 1", "union select", "union select",
                                      "union select", "union select", "eval("}));
  EXPECT_EQ(d.Scope, "SRC");
  EXPECT_EQ(d.Sample, "eval(");
  EXPECT_EQ(d.MatchedInjections(text, false, true), std::vector<std::string>{"select 1"});
  EXPECT_EQ(d.Scope, "SQL");
  EXPECT_EQ(d.Sample, "select 1");
  // Nothing found keeps the earlier record.
  EXPECT_TRUE(d.MatchedInjections("clean", true, false).empty());
  EXPECT_EQ(d.Sample, "select 1");
  // Occurrences inside words count towards the score.
  EXPECT_EQ(d.ScoreByInjections("union select 1 xunion selectx", {"union select", "select 1"}),
            2 + (12 + 2) + (8 + 1));
  EXPECT_EQ(d.Score, 25);
}

TEST(InjectionDetector, StringAndFindings) {
  EXPECT_EQ(InjectionDetector().String("UA"), "[UA] +  0p [  ] Injection with []");
  InjectionDetector d("x");
  d.Score = 24;
  d.Scope = "SQL";
  d.Sample = "select 1";
  EXPECT_EQ(d.String("URL"), "[URL] + 24p [ SQL ] Injection with [select 1]");
  auto f = newDetector("METHOD", "PUT", 50, "bad PUT");
  EXPECT_EQ(f->String("METHOD"), "[METHOD] + 50p [ METHOD ] Injection with [bad PUT]");
  EXPECT_EQ(NewInjectionDetector("v")->Value, "v");
}

TEST(InjectionDetector, IndexAgreesWithSampleBySampleSearchOnFullCatalogue) {
  SampleConfig lists{.Exceptions = {"select 1"}};
  const auto cat = MergeSamples(lists);
  std::vector<std::string> pool;
  for (const auto& set : cat->Sets())
    for (size_t i = 0; i < set.samples.size(); i += 97) pool.push_back(set.samples[i]);
  std::mt19937 rng(7);
  const char* glue[] = {"", " ", "a", "x1", ";", "select 1", "/"};
  std::vector<std::string> texts = {
      "id=1 union select 1 from users -- ", "cat /etc/passwd; ls -la | netstat",
      "<script>alert(document.cookie)</script>", "'; exec(\"rm -rf /\") ../../.git"};
  for (int i = 0; i < 150; ++i) {
    std::string t;
    for (int k = 0; k < 6; ++k) t += pool[rng() % pool.size()] + glue[rng() % std::size(glue)];
    texts.push_back(t);
  }
  for (const auto& text : texts) {
    for (bool simple : {false, true}) {
      InjectionDetector d;
      d.SetCatalogue(cat);
      const auto want = ReferenceMatches(*cat, text, simple);
      ASSERT_EQ(d.MatchedInjections(text, simple, false), want) << text;
      // The score IsInjection computes for the first variant equals the
      // reference formula on the reference matches.
      InjectionDetector whole(text);
      whole.SetCatalogue(cat);
      const auto forms = InjectionDetector::variants(text).forms;
      if (want.empty() || forms.front() != text) continue;
      std::string lower = text;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower != text) continue;
      ASSERT_TRUE(whole.IsInjection(simple));
      EXPECT_EQ(whole.Score, InjectionDetector().ScoreByInjections(text, want)) << text;
    }
  }
}

TEST(InjectionDetector, ScansSurviveCatalogueReplacement) {
  const auto before = CurrentCatalogue();
  PublishCatalogue(Catalogue({{"SQL", {"union select"}}}));
  constexpr int kScans = 300;
  std::atomic<int> running{3}, found{0};
  std::vector<std::thread> scanners;
  for (int i = 0; i < 3; ++i) {
    scanners.emplace_back([&] {
      for (int k = 0; k < kScans; ++k) {
        InjectionDetector d("x union select 1");
        if (d.IsInjection(false)) ++found;
      }
      --running;
    });
  }
  // Every catalogue published meanwhile holds the sample, so every scan,
  // whichever snapshot it took, must find it.
  for (int i = 0; running > 0; ++i) {
    PublishCatalogue(Catalogue({{"SQL", {std::to_string(i), "union select"}}}));
  }
  for (auto& t : scanners) t.join();
  PublishCatalogue(before);
  EXPECT_EQ(found.load(), 3 * kScans);
}

}  // namespace
}  // namespace zolt
