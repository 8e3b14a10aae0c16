/*
 * Parses JSON text, dumps it again and compares the result with one canonical spelling. Malformed
 * text and nesting beyond a limit must give an error, while lookups on a parsed value never fail
 * but fall back to empty results. Values built in code go through the same dump.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace zolt::platform {
namespace {

TEST(Json, ParsesAndDumpsCanonically) {
  struct Case {
    const char* in;
    const char* dumped;
  };
  // Dumping drops blanks, keeps member order and normalises spellings: 1e2 becomes 100 and an
  // escaped slash becomes a plain one. The surrogate pair d83d de00 joins into one character of
  // four UTF-8 bytes.
  const Case cases[] = {
      {" { \"b\" : [1, -2.5, 1e2, true, false, null], \"a\":\"x\" } ",
       "{\"b\":[1,-2.5,100,true,false,null],\"a\":\"x\"}"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\""},
      {"\"\\u00e9\\u20ac\\ud83d\\ude00\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"0", "0"},
      {"-0.125", "-0.125"},
      {"[[[\"deep\"]]]", "[[[\"deep\"]]]"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->dump(), c.dumped) << c.in;
    // Canonical text must be a fixed point: parsing and dumping it once more changes nothing.
    auto again = ParseJson(v->dump());
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(again->dump(), c.dumped) << c.in;
  }
}

TEST(Json, RejectsMalformedText) {
  // Among these, 1e999 is well formed but too large for a double, and d800 and dc00 are surrogate
  // halves without a partner.
  const char* cases[] = {
      "",        "{",         "[1,]",        "{\"a\" 1}",   "{\"a\":1,}", "01",
      "1.",      "-",         "1e",          "tru",         "nul",        "\"abc",
      "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"a\nb\"",   "[1] 2",
      "{a:1}",   "'a'",       "1e999",       "[",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseJson(c)) << c;
}

TEST(Json, DepthIsBounded) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  // The limit is inclusive: 100 nested arrays fail at 64 and pass at exactly 100.
  EXPECT_FALSE(ParseJson(deep, 64));
  EXPECT_TRUE(ParseJson(deep, 100));
}

TEST(Json, AccessorsReadMissingOrMistypedAsEmpty) {
  auto v = ParseJson(R"({"s":"text","n":3,"o":{"k":true},"a":[1,2],"s":"second"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get("s"), "text");  // the first of duplicate names
  EXPECT_EQ(v->get("n"), "");
  EXPECT_EQ(v->get("missing"), "");
  // A member that exists but is no string reads as "" through get, so find is needed to reach its
  // typed value.
  EXPECT_EQ(v->find("n")->number(), 3);
  EXPECT_TRUE(v->find("o")->find("k")->boolean());
  EXPECT_EQ(v->find("a")->items().size(), 2u);
  EXPECT_TRUE(v->find("s")->items().empty());
  EXPECT_EQ(v->find("a")->find("k"), nullptr);
}

TEST(Json, BuiltValuesDumpInMemberOrder) {
  Json v(
      Json::Object{{"crv", "P-256"}, {"kty", "EC"}, {"n", 1}, {"ok", Json::Array{nullptr, false}}});
  EXPECT_EQ(v.dump(), R"({"crv":"P-256","kty":"EC","n":1,"ok":[null,false]})");
  // Control bytes without a short escape are written as four hex digits.
  EXPECT_EQ(JsonQuote(std::string("a\x01\"", 3)), "\"a\\u0001\\\"\"");
}

}  // namespace
}  // namespace zolt::platform
