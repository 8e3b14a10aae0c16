/*
 * Checks the log's text helpers against fixed inputs and expected outputs: quoting as JSON,
 * cutting UTF-8 to a byte limit, building an object member by member, and writing a time. Quoted
 * text is also parsed with Boost.JSON, so it must be both exact and readable by another parser.
 * The time test changes TZ for the whole process and puts it back at its end.
 */
#include "log/json_text.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace zolt {
namespace {

TEST(JSONString, EscapesEveryByteThatCouldBreakTheLine) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"", R"("")"},
      {"plain text / 123", R"("plain text / 123")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {"\b\f", R"("\b\f")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"\x1b[31mred", R"("\u001b[31mred")"},
      // Well-formed UTF-8 stays as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Every byte outside a well-formed sequence becomes U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // cut short at the end
      {"\xc3(", R"("\ufffd(")"},                              // cut short before ASCII
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = JSONString(c.in);
    EXPECT_EQ(got, c.out);
    // And a JSON reader takes it back.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(got, ec);
    ASSERT_FALSE(ec) << got;
    ASSERT_TRUE(v.is_string());
  }
}

TEST(JSONString, EveryByteValueReadsBack) {
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(JSONString(all), ec);
  ASSERT_FALSE(ec);
  const std::string back(v.as_string());
  // The ASCII half comes back byte for byte; each high byte alone is no
  // UTF-8 and reads as U+FFFD.
  EXPECT_EQ(back.substr(0, 128), all.substr(0, 128));
  // U+FFFD takes three bytes in UTF-8. Rising high bytes form no valid pair, so 128 of them give
  // 384 bytes, and the total is 512.
  EXPECT_EQ(back.size(), 128u + 128u * 3);
}

TEST(CutUTF8, NeverSplitsASequence) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } const cases[] = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", 3, ""},
      {"abc", 0, ""},
  };
  // The limit counts bytes. Two euro signs are 6 bytes; a limit of 5 falls inside the second, so
  // the cut goes back to 3.
  for (const auto& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.out) << c.in << " " << c.max;
  }
}

TEST(JSONObject, MembersInOrderWithNullsAndNumbers) {
  JSONObject o;
  o.Text("a", "x\"y").Int("n", -42).Seconds("s", 1.5).Seconds("none", std::nullopt);
  o.TextOrNull("b", std::nullopt).TextOrNull("c", std::string("z"));
  EXPECT_EQ(o.Take(), R"({"a":"x\"y","n":-42,"s":1.500000,"none":null,"b":null,"c":"z"})");
}

TEST(RFC3339, LocalTimeWithMillisecondsAndOffset) {
  const auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  const std::string text = RFC3339(t);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.007[+-]\d{2}:\d{2})")))
      << text;
  // With the zone set to UTC the instant reads as itself.
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(RFC3339(t), "2023-11-14T22:13:20.007+00:00");
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // 22:13:20 plus 5:30 is 03:43:20 on the next day, so the date must move as well.
  EXPECT_EQ(RFC3339(t), "2023-11-15T03:43:20.007+05:30");
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace zolt
