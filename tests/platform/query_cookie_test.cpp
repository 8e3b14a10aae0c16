// Query escaping, query parsing and encoding, and cookie parsing: the exact
// forms that reach the detector and the backend.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/cookies.h"
#include "platform/query_escape.h"
#include "platform/url_values.h"

namespace zolt::platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Copies the names and their value lists in stored order, so that one comparison covers names,
// values and order.
Pairs ToPairs(const URLValues& v) {
  return Pairs(v.begin(), v.end());
}

TEST(QueryEscape, KeepsUnreservedBytesOnly) {
  struct Case {
    // These are strings, not pointers, so the row with a zero byte keeps its full length.
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d;e", "a%2Bb%26c%3Dd%3Be"},
      {"/?#%@!$'()*,:", "%2F%3F%23%25%40%21%24%27%28%29%2A%2C%3A"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
    // Unescaping must restore the input exactly, including bytes that are not valid UTF-8.
    auto back = QueryUnescape(QueryEscape(c.in));
    ASSERT_TRUE(back.has_value()) << c.in;
    EXPECT_EQ(*back, c.in);
  }
}

// A path keeps "+"; both decoders fail alike at a malformed escape.
TEST(Unescape, PathAndQueryDifferOnlyInThePlus) {
  struct Case {
    std::string in;
    const char* path;   // nullptr: fails
    const char* query;  // nullptr: fails
  };
  const Case cases[] = {
      {"a+b%20c", "a+b c", "a b c"}, {"%3Cx%3e|\xc3\xa9", "<x>|\xc3\xa9", "<x>|\xc3\xa9"},
      {"%zz", nullptr, nullptr},     {"abc%4", nullptr, nullptr},
      {"100%", nullptr, nullptr},    {"%2", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto path = PathUnescape(c.in);
    auto query = QueryUnescape(c.in);
    ASSERT_EQ(path.has_value(), c.path != nullptr);
    ASSERT_EQ(query.has_value(), c.query != nullptr);
    if (c.path) {
      EXPECT_EQ(*path, c.path);
    } else {
      // The texts are compared with each other, so both decoders must describe the same bad escape
      // in the same words.
      EXPECT_EQ(path.error().message(), query.error().message());
    }
    if (c.query) {
      EXPECT_EQ(*query, c.query);
    }
  }
}

TEST(ParseQuery, PairsSeparatorsAndDroppedPairs) {
  struct Case {
    std::string query;
    Pairs pairs;
    std::string error;  // text of the first failure, "" for none
  };
  // Both & and ; separate pairs, empty pieces are skipped, and only the first = splits name from
  // value, so y=1=2 gives y the value 1=2. A pair with a bad escape is dropped while the others
  // are kept. In the row with %zz three pairs fail, yet only the first failure is reported.
  const Case cases[] = {
      {"", {}, ""},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, ""},
      {"b=2;a=1&b=3", {{"b", {"2", "3"}}, {"a", {"1"}}}, ""},
      {"&&a&=x&b=;", {{"a", {""}}, {"", {"x"}}, {"b", {""}}}, ""},
      {"x=a+b%20c%26d&y=1=2", {{"x", {"a b c&d"}}, {"y", {"1=2"}}}, ""},
      {"%61=%62", {{"a", {"b"}}}, ""},
      {"a=%zz&b=2&c%=1&d=%4", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
      {"n%x=1&a=2", {{"a", {"2"}}}, "invalid URL escape \"%x\""},
      {"q=\xff%FF", {{"q", {"\xff\xff"}}}, ""},
  };
  for (const auto& c : cases) {
    std::optional<Error> err;
    EXPECT_EQ(ToPairs(ParseQuery(c.query, &err)), c.pairs) << c.query;
    EXPECT_EQ(err ? err->message() : "", c.error) << c.query;
  }
}

TEST(URLValues, EncodeSortsNamesAndKeepsValueOrder) {
  URLValues v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("a&b", "\xc3\xa9/?");
  v.Add("a", "1");
  v.Add("", "");
  // Names are sorted but the values of one name are not: "x y" was added to a before "1" and stays
  // ahead of it. The empty name sorts first and is written as a bare =.
  EXPECT_EQ(v.Encode(), "=&a=x+y&a=1&a%26b=%C3%A9%2F%3F&b=2");
  EXPECT_EQ(URLValues().Encode(), "");

  v.Set("a", {"z"});
  EXPECT_EQ(v.Get("a"), "z");
  EXPECT_EQ(v.Get("missing"), "");
  // Values tells a missing name from an empty value by returning null, which Get cannot do.
  EXPECT_EQ(v.Values("missing"), nullptr);
  // Set keeps the name's place among the others.
  EXPECT_EQ(v.begin()[1].first, "a");
  // What Encode writes, ParseQuery reads back in sorted order.
  EXPECT_EQ(ParseQuery(v.Encode()).Encode(), v.Encode());
}

// Names are found the same way before and after there are enough of them
// to be looked up by hash, repeated ones included.
TEST(URLValues, ManyNamesKeepTheirOrderAndValues) {
  // The second round appends to names that already exist, so each of the 40 ends up with the
  // values 0 and 1 at its original place. Set then replaces both values of n3 with one and adds
  // one unseen name at the end, which makes 41 names.
  URLValues v;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 40; ++i) v.Add("n" + std::to_string(i), std::to_string(round));
  v.Set("n3", {"s"});
  v.Set("new", {"t"});
  ASSERT_EQ(v.size(), 41u);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "n" + std::to_string(i);
    EXPECT_EQ(v.begin()[i].first, name);
    const auto* values = v.Values(name);
    ASSERT_NE(values, nullptr) << name;
    const std::vector<std::string> want =
        i == 3 ? std::vector<std::string>{"s"} : std::vector<std::string>{"0", "1"};
    EXPECT_EQ(*values, want);
  }
  EXPECT_EQ(v.Get("new"), "t");
  // Names run from n0 to n39, so n40 is the nearest one that must not be found.
  EXPECT_EQ(v.Values("n40"), nullptr);
}

TEST(ParseCookies, AsAServerReadsCookieHeaders) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<Cookie> cookies;
    // The default lets rows without refused cookies leave this field out.
    std::vector<Cookie> rejected{};
  };
  // Cookies from several header lines are joined in order and repeated names are kept. Blanks
  // around a pair are trimmed, but one before the = stays in the name, so "a " is refused. A pair
  // of quotes around the whole value is removed, while a single quote mark left inside causes
  // refusal. A space within a value is allowed and a tab is not.
  const Case cases[] = {
      {{}, {}},
      {{"a=1; b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"b=2", "a=1;a=3"}, {{"b", "2"}, {"a", "1"}, {"a", "3"}}},
      {{"  ;; a=1 ;\t"}, {{"a", "1"}}},
      {{"s=\"quoted\"; e=\"\""}, {{"s", "quoted"}, {"e", ""}}},
      {{"flag; =v; x=1=2"}, {{"flag", ""}, {"x", "1=2"}}, {{"", "v"}}},
      {{"sp=x y; tab=x\ty"}, {{"sp", "x y"}}, {{"tab", "x\ty"}}},
      // Names must be tokens; values printable ASCII without quote or backslash.
      {{"bad name=1; a =2; ok=3"}, {{"ok", "3"}}, {{"bad name", "1"}, {"a ", "2"}}},
      {{"q=\"x; b=a\\b; u=\xc3\xa9; m=a\"b; c=1"},
       {{"c", "1"}},
       {{"q", "\"x"}, {"b", "a\\b"}, {"u", "\xc3\xa9"}, {"m", "a\"b"}}},
      {{"x=union%20sel", "y=ect%201"}, {{"x", "union%20sel"}, {"y", "ect%201"}}},
  };
  for (const auto& c : cases) {
    // A fresh list for each row keeps refused cookies of one case out of the next.
    std::vector<Cookie> rejected;
    EXPECT_EQ(ParseCookies(c.lines, &rejected), c.cookies) << (c.lines.empty() ? "" : c.lines[0]);
    EXPECT_EQ(rejected, c.rejected) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

}  // namespace
}  // namespace zolt::platform
