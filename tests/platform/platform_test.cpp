/*
 * Exercises the small helpers under the platform directory: text formatting, string and path
 * functions, the processor count and random strings. Most tests are tables of input and exact
 * output, with rows chosen at the edges where a simpler rule would give a different answer. The
 * processor test changes its thread's own scheduling state, so it runs apart on a short-lived
 * thread. The random test relies on enough draws to make a chance failure negligible.
 */
#include <sched.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/processors.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace zolt::platform {
namespace {

using namespace std::chrono_literals;

TEST(GoFormat, Durations) {
  // From one second up, every unit below the largest is printed even when zero, as in 12h0m0s;
  // shorter times use a single unit with a fraction. The last row is 3600 + 120 + 3 seconds and
  // one nanosecond.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {90s, "1m30s"},
      {12h, "12h0m0s"},
      {335h + 59min + 59500ms, "335h59m59.5s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(3723000000001), "1h2m3.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(GoFormat, ListsMapsAndQuotes) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"GET", "POST", "HEAD"}), "[GET POST HEAD]");
  OrderedMap<std::string> m;
  // Adding b before a shows that FormatMap sorts by name and does not follow insertion order.
  m.set("b", "2");
  m.set("a", "1");
  EXPECT_EQ(FormatMap(m), "map[a:1 b:2]");

  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""}, {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},       {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", "\"\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Strings, SplittingAndTrimming) {
  EXPECT_EQ(Fields("  a.example,, b  \t c "), (std::vector<std::string>{"a.example,,", "b", "c"}));
  EXPECT_TRUE(Fields(" \t\n").empty());
  EXPECT_EQ(Split("a->b->c", "->"), (std::vector<std::string>{"a", "b", "c"}));
  // Splitting empty text gives one empty piece, while Fields gives none for blank text.
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimSpace("\t x y \n"), "x y");
  // Matches are taken from the left without overlap: the first two letters become b and the third
  // remains.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
}

TEST(Strings, EqualFoldASCIIIgnoresTheCaseOfLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The pairs @ and `, [ and {, and the two accented letters differ by 0x20 just as A and a do, so
  // a comparison that ignored that bit for every byte would wrongly call them equal.
  const Case cases[] = {
      {"gzip", "GZip", true},
      {"", "", true},
      {"a", "", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"X-Real-Ip", "x-REAL-ip", true},
      {"text/html", "text/htm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

// Every byte value at every place of texts longer and shorter than the
// sixteen bytes lower-cased at once: only A to Z change, by 0x20.
TEST(Strings, ToLowerASCIIChangesOnlyTheUpperCaseLetters) {
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 47u}) {
    for (int b = 0; b < 256; ++b) {
      for (size_t at = 0; at < len; ++at) {
        // The other bytes are upper case, so the test also notices a neighbour that was left
        // unchanged.
        std::string in(len, 'Q');
        in[at] = static_cast<char>(b);
        std::string want(len, 'q');
        want[at] = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 0x20) : static_cast<char>(b);
        ASSERT_EQ(ToLowerASCII(in), want) << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
}

TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a/../b", "/b"},
      {"a/./b/", "a/b"},
      {"../../x", "../../x"},
      {"/../x", "/x"},
      {"a/b/../..", "."},
      {"/a//b///c/", "/a/b/c"},
  };
  // A ".." at the root has nowhere to go and is dropped, but at the start of a relative path it is
  // kept, since the parent is unknown.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  auto abs = AbsPath("x/../y.yml");
  ASSERT_TRUE(abs);
  // The middle of the path depends on the working directory, so only its start, its end and the
  // absence of ".." are checked.
  EXPECT_EQ(abs->front(), '/');
  EXPECT_TRUE(HasSuffix(*abs, "/y.yml"));
  EXPECT_EQ(abs->find("/../"), std::string::npos);
}

// A thread limited to some processors counts those, not the machine's.
TEST(Processors, CountFollowsTheAffinityMask) {
  // With pid 0 the affinity calls act on the calling thread alone. A new thread inherits the mask,
  // and its narrowed copy disappears with it, so later tests keep all their processors.
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(UsableProcessorCount(), static_cast<size_t>(CPU_COUNT(&all)));
    // Processor 0 may lie outside the mask, so the first permitted one is looked up before the
    // thread is pinned to it.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(UsableProcessorCount(), 1u);
  }).join();
}

TEST(Random, LettersOnlyAndExactLength) {
  // Zero and negative lengths both give an empty string.
  EXPECT_EQ(RandStringBytesMaskImprSrc(0), "");
  EXPECT_EQ(RandStringBytesMaskImprSrc(-3), "");
  std::set<char> seen;
  std::set<std::string> secrets;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandStringBytesMaskImprSrc(32);
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << s;
      seen.insert(c);
    }
    secrets.insert(s);
  }
  // 6,400 draws over 52 letters: every letter shows up, and no secret repeats.
  EXPECT_EQ(seen.size(), 52u);
  EXPECT_EQ(secrets.size(), 200u);
}

}  // namespace
}  // namespace zolt::platform
