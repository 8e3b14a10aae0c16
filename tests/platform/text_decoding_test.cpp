// Decoders that the injection detector chains: percent-decoding, string
// literal reading, HTML character references, Unicode case mapping.
#include <gtest/gtest.h>

#include <string>

#include "platform/html_entities.h"
#include "platform/query_escape.h"
#include "platform/string_literal.h"
#include "platform/unicode_case.h"
#include "platform/utf8.h"

namespace zolt::platform {
namespace {

TEST(QueryUnescape, DecodesAndReportsTheOffendingEscape) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // decoded text, or the offending escape
  };
  const Case cases[] = {
      {"a+b%20c", true, "a b c"},
      {"%3c%3C%2B", true, "<<+"},
      {"%00x", true, std::string("\0x", 2)},
      {"", true, ""},
      {"abc%4", false, "%4"},
      {"abc%", false, "%"},
      {"%zz%41", false, "%zz"},
      {"%4g", false, "%4g"},
      {"ok%41%", false, "%"},
      {"x%A", false, "%A"},
  };
  for (const auto& c : cases) {
    std::string bad;
    auto r = QueryUnescape(c.in, &bad);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_EQ(bad, c.out) << c.in;
      EXPECT_EQ(r.error().message(), "invalid URL escape \"" + c.out + "\"");
    }
  }
}

TEST(UnquoteContents, ReadsEscapesAndRejectsWhatALiteralCannotHold) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {R"(a\tb\n\\\")", true, "a\tb\n\\\""},
      {R"(\a\b\f\r\v)", true, "\a\b\f\r\v"},
      {R"(\x3c\x3Cs)", true, "<<s"},
      {R"(\xff)", true, "\xff"},  // a byte, not a character
      {R"(\074\377)", true, "<\xff"},
      {R"(\u00e9\U0001F600)", true, "\xc3\xa9\xf0\x9f\x98\x80"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"bad\xff", true, "bad\xef\xbf\xbd"},  // an invalid byte becomes U+FFFD
      {"\r", true, "\r"},
      {R"(\')", false, ""},
      {R"(\q)", false, ""},
      {R"(\x4)", false, ""},
      {R"(\x4g)", false, ""},
      {R"(\400)", false, ""},
      {R"(\08)", false, ""},
      {R"(\ud800)", false, ""},
      {R"(\U00110000)", false, ""},
      {"tail\\", false, ""},
      {"a\"b", false, ""},
      {"a\nb", false, ""},
  };
  for (const auto& c : cases) {
    auto r = UnquoteContents(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(UnescapeHTML, NamedAndNumericReferences) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"no references", "no references"},
      {"&lt;script&gt;", "<script>"},
      {"&lt", "<"},                // legacy name without ";"
      {"&ltx", "<x"},              // longest legacy prefix
      {"&amp;amp;", "&amp;"},      // one level only
      {"&notit;", "\xc2\xacit;"},  // "not" is legacy, "notit;" is no name
      {"&notin;", "\xe2\x88\x89"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},  // two code points
      {"&bogus;", "&bogus;"},
      {"&;", "&;"},
      {"&", "&"},
      {"a&b", "a&b"},
      {"&#60;&#x3C;&#X3c;", "<<<"},
      {"&#60", "<"},
      {"&#0;", "\xef\xbf\xbd"},
      {"&#128;", "\xe2\x82\xac"},  // Windows-1252 euro sign
      {"&#xD800;", "\xef\xbf\xbd"},
      {"&#x110000;", "\xef\xbf\xbd"},
      {"&#99999999999;", "\xef\xbf\xbd"},
      {"&#;", "&#;"},
      {"&#x;", "\xef\xbf\xbd"},
      {"&#xg;", "&#xg;"},
      {"&#a", "&#a"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeHTML(c.in), c.out) << c.in;
}

TEST(UnicodeCase, MapsCharactersAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::string upper;
    std::string lower;
  };
  const Case cases[] = {
      {"Hello, World 1", "HELLO, WORLD 1", "hello, world 1"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // été
      {"\xce\xa3\xcf\x83", "\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},     // Σσ
      {"\xc3\x9f", "\xc3\x9f", "\xc3\x9f"},                             // ß: no simple upper form
      {"\xff"
       "A",
       "\xef\xbf\xbd"
       "A",
       "\xef\xbf\xbd"
       "a"},  // invalid byte -> U+FFFD
      // An overlong form of "A" and a cut sequence are invalid bytes too.
      {"x\xc1\x81y\xc3", "X\xef\xbf\xbd\xef\xbf\xbdY\xef\xbf\xbd",
       "x\xef\xbf\xbd\xef\xbf\xbdy\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
  }
  // A text of ASCII bytes only is mapped byte by byte, control bytes kept.
  EXPECT_EQ(ToLower(std::string("A\0B\x7f", 4)), std::string("a\0b\x7f", 4));
}

TEST(FieldsUnicode, SplitsOnUnicodeWhiteSpace) {
  const auto f = FieldsUnicode(
      "  a\t b\xc2\xa0"
      "c\xe3\x80\x80"
      "d\xff \n");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_EQ(f[3], "d\xff");
  EXPECT_TRUE(FieldsUnicode(" \t ").empty());
}

}  // namespace
}  // namespace zolt::platform
