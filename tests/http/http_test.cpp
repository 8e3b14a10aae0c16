#include <gtest/gtest.h>

#include <random>

#include <boost/url/parse.hpp>

#include "http/clean_path.h"
#include "http/header.h"
#include "http/message.h"
#include "http/reverse_proxy.h"

namespace zolt::http {
namespace {

TEST(CanonicalHeaderKey, WritesEachWordCapitalised) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"x-xss-protection", "X-Xss-Protection"},
      {"CONTENT-TYPE", "Content-Type"},
      {"X-Forwarded-For", "X-Forwarded-For"},
      {"te", "Te"},
      {"-weird--name-", "-Weird--Name-"},
      {"bad name", "bad name"},  // not a token: left alone
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Header, NamesCompareWithoutCaseAndKeepEveryValue) {
  Header h;
  h.Add("x-real-ip", "1.2.3.4");
  h.Add("X-REAL-IP", "5.6.7.8");
  ASSERT_NE(h.Values("X-Real-Ip"), nullptr);
  EXPECT_EQ(*h.Values("x-real-ip"), (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(h.Entries().front().name, "X-Real-Ip");
  h.Set("X-Real-IP", "9.9.9.9");
  EXPECT_EQ(*h.Values("X-Real-Ip"), std::vector<std::string>{"9.9.9.9"});
  h.Del("x-real-ip");
  EXPECT_FALSE(h.Has("X-Real-Ip"));
  EXPECT_EQ(h.Get("X-Real-Ip"), "");
}

TEST(CleanPath, RemovesDotsAndRepeatedSlashesKeepingATrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//a/../b", "/b"},
      {"/a/./b/", "/a/b/"},
      {"/../../x", "/x"},
      {"/a//b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/clean/path", "/clean/path"},
      {"a/b", "/a/b"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are plain text
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ReverseProxyHeaders, HopByHopHeadersGoIncludingThoseNamedInConnection) {
  Header h;
  h.Add("Connection", "close, X-Secret");
  h.Add("Connection", "x-other");
  h.Add("X-Secret", "s");
  h.Add("X-Other", "o");
  for (const char* name :
       {"Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
        "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Add(name, "v");
  }
  h.Add("X-Kept", "k");
  RemoveHopByHopHeaders(h);
  ASSERT_EQ(h.Entries().size(), 1u);
  EXPECT_EQ(h.Entries().front().name, "X-Kept");
}

TEST(ReverseProxyHeaders, ForwardedForAppendsTheDirectAddress) {
  struct Case {
    std::vector<std::string> prior;
    const char* want;
  };
  const Case cases[] = {
      {{}, "9.9.9.9"},
      {{"1.2.3.4"}, "1.2.3.4, 9.9.9.9"},
      {{"1.2.3.4, 5.6.7.8", "10.0.0.1"}, "1.2.3.4, 5.6.7.8, 10.0.0.1, 9.9.9.9"},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& v : c.prior) h.Add("X-Forwarded-For", v);
    AppendForwardedFor(h, "9.9.9.9");
    EXPECT_EQ(*h.Values("X-Forwarded-For"), std::vector<std::string>{c.want});
  }
}

TEST(RequestTarget, SplitsOriginAndAbsoluteForms) {
  struct Case {
    const char* target;
    bool ok;
    const char* host;
    const char* path;
    const char* query;
    const char* requestURI;
  };
  const Case cases[] = {
      {"/a/b?x=1&y=%20", true, "", "/a/b", "x=1&y=%20", "/a/b?x=1&y=%20"},
      {"/p?", true, "", "/p", "", "/p?"},
      {"http://Example.com:8080/q?z", true, "Example.com:8080", "/q", "z", "/q?z"},
      {"http://h", true, "h", "", "", "/"},
      {"no-slash", false, "", "", "", ""},
      {"/bad path", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.target);
    ASSERT_EQ(u.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(u->Host, c.host) << c.target;
    EXPECT_EQ(u->Path, c.path) << c.target;
    EXPECT_EQ(u->RawQuery, c.query) << c.target;
    EXPECT_EQ(u->RequestURI(), c.requestURI) << c.target;
  }
}

// Origin-form targets of plain characters are split without the full
// parser; the split must be the one the full parser makes, for any mix.
TEST(RequestTarget, PlainTargetsSplitAsTheFullParserSplitsThem) {
  const std::string alphabet = "/?aZ09-._~!$&'()*+,;=:@%#[] \"";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string t = "/";
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
    auto got = ParseRequestTarget(t);
    auto want = boost::urls::parse_origin_form(t);
    ASSERT_EQ(got.has_value(), want.has_value()) << t;
    if (!want) continue;
    EXPECT_EQ(got->Path, std::string(want->encoded_path())) << t;
    EXPECT_EQ(got->RawQuery, want->has_query() ? std::string(want->encoded_query()) : "") << t;
    EXPECT_EQ(got->ForceQuery, want->has_query() && want->encoded_query().empty()) << t;
  }
}

TEST(HostOfAddr, TakesTheHostPart) {
  struct Case {
    const char* addr;
    const char* host;
  };
  const Case cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"}, {"[::1]:80", "::1"}, {"nohost", ""}, {"::1", ""}};
  for (const auto& c : cases) EXPECT_EQ(HostOfAddr(c.addr), c.host) << c.addr;
}

}  // namespace
}  // namespace zolt::http
