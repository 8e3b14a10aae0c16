/*
 * Checks how pairs such as "80->localhost:8080" and a list of names turn into routes. Parse fills
 * a nested map, front address to backend address to names, beside flat name lists and a target
 * lookup by name and front, and the tests read these members right after the call. Single-entry
 * tests go through ParseOne, which starts from an empty Routes, while the merging test fills its
 * own map to show entries sharing a front.
 */
#include <gtest/gtest.h>

#include "routes/routes.h"

namespace zolt {
namespace {

using Names = std::vector<std::string>;

Routes ParseOne(const std::string& key, const std::string& value) {
  platform::OrderedMap<std::string> raw;
  raw.set(key, value);
  Routes r;
  r.Parse(raw);
  return r;
}

TEST(Routes, EntriesBecomeAddressesAndNameLists) {
  struct Case {
    const char* key;
    const char* value;
    const char* front;
    const char* back;
    // A name in all need not be in plain or ssl: localhost behind :443 is expected in served and
    // all only.
    Names served, all, plain, ssl;
  } cases[] = {
      {"80->localhost:8080", "mydomain.zq, www.mydomain.zq", ":80", "localhost:8080",
       {"mydomain.zq", "www.mydomain.zq"}, {"mydomain.zq", "www.mydomain.zq"},
       {"mydomain.zq", "www.mydomain.zq"}, {}},
      {"443->127.0.0.1:8080", "mydomain.zq, www.mydomain.zq", ":443", "127.0.0.1:8080",
       {"mydomain.zq", "www.mydomain.zq"}, {"mydomain.zq", "www.mydomain.zq"}, {}, {}},
      {"https->localhost:http", "Example.COM", ":443", "localhost:80", {"example.com"},
       {"example.com"}, {}, {"example.com"}},
      {"0.0.0.0:443->[::1]:8080", "a.example", "0.0.0.0:443", "[::1]:8080", {"a.example"},
       {"a.example"}, {}, {"a.example"}},
      {" [::1]:HTTP -> 8080 ", "a.example,,b.example   c.example", "[::1]:80", ":8080",
       {"a.example", "b.example", "c.example"}, {"a.example", "b.example", "c.example"},
       {"a.example", "b.example", "c.example"}, {}},
      // IP addresses are routed but are never host names of the lists.
      {"443->:8080", "10.0.0.5 ::1 localhost site.example", ":443", ":8080",
       {"10.0.0.5", "::1", "localhost", "site.example"}, {"localhost", "site.example"}, {},
       {"site.example"}},
      // Only the suffix ":443" means TLS.
      {"0.0.0.0:8443->:8080", "b.example", "0.0.0.0:8443", ":8080", {"b.example"},
       {"b.example"}, {"b.example"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Routes r = ParseOne(c.key, c.value);
    ASSERT_EQ(r.Len(), 1u);
    ASSERT_TRUE(r.frontAddrs.contains(c.front));
    // Both lookups use normalised addresses, so "https->localhost:http" is found under ":443" and
    // then "localhost:80".
    const auto* back = r.frontAddrs.get(c.front)->get(c.back);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, c.served);
    EXPECT_EQ(r.domainsAll, c.all);
    EXPECT_EQ(r.domainsPlain, c.plain);
    EXPECT_EQ(r.domainsSSL, c.ssl);
    for (const auto& name : c.served) {
      // The key joins name and front with a colon, and a front without a host brings a colon of
      // its own, so mydomain.zq on :80 is stored as "mydomain.zq::80".
      const auto* target = r.domainTargets.get(name + ":" + c.front);
      ASSERT_NE(target, nullptr) << name;
      EXPECT_EQ(*target, c.back);
    }
  }
}

TEST(Routes, InvalidEntriesAreSkipped) {
  const char* keys[] = {
      "80localhost:8080",        // no arrow
      "80->a:1->b:2",            // two arrows
      "80->",                    // no backend
      "->localhost:8080",        // no front
      "80->a:b:c",               // too many colons
      "[::1->localhost:8080",    // missing bracket
      "80->[::1]8080",           // bracket not followed by a port
  };
  for (const char* key : keys) {
    Routes r = ParseOne(key, "x.example");
    EXPECT_EQ(r.Len(), 0u) << key;
    // Skipping the entry must skip its names too, or x.example would be listed without a route.
    EXPECT_TRUE(r.domainsAll.empty()) << key;
  }
}

TEST(Routes, BareWordIsAPortOnAllInterfaces) {
  // A side without a colon is a port; unknown port words survive and fail
  // only when a listener or a dial uses them.
  Routes r = ParseOne("80->localhost", "x.example");
  ASSERT_EQ(r.Len(), 1u);
  EXPECT_NE(r.frontAddrs.get(":80")->get(":localhost"), nullptr);
}

TEST(Routes, MergingAndSeveralBackends) {
  platform::OrderedMap<std::string> raw;
  raw.set("80->:8080", "a.example b.example");
  raw.set(":80->:8080", "b.example, c.example");
  raw.set("http->:9090", "a.example");
  Routes r;
  r.Parse(raw);
  // "80", ":80" and "http" normalise to the same front, so three entries count as one although
  // they lead to two backends.
  ASSERT_EQ(r.Len(), 1u);
  const auto& backs = *r.frontAddrs.get(":80");
  // b.example comes from two entries but is listed once, where it first appeared.
  EXPECT_EQ(*backs.get(":8080"), (Names{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(*backs.get(":9090"), (Names{"a.example"}));
  EXPECT_EQ(*r.frontAddrDomains.get(":80"), (Names{"a.example", "b.example", "c.example"}));
  // A later route for the same name and front replaces the target.
  EXPECT_EQ(*r.domainTargets.get("a.example::80"), ":9090");
}

TEST(Routes, HelperRules) {
  struct Case {
    const char* in;
    const char* want;
  } ports[] = {{"http", ":80"}, {"HTTPS", ":443"}, {":https", ":443"}, {"8080", ":8080"},
               {"ftp", ":ftp"}, {":httpx", ":httpx"}};
  // Only a whole word is translated, in either case and with or without the colon; "httpx" merely
  // begins with "http" and stays.
  for (const auto& c : ports) EXPECT_EQ(Routes::wordPortToNumber(c.in), c.want) << c.in;

  auto hp = Routes::splitHostPort("8080");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "");
  EXPECT_EQ(hp->port, "8080");
  hp = Routes::splitHostPort("[fe80::1]:443");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "fe80::1");
  EXPECT_EQ(hp->port, "443");
  // Without brackets the port cannot be told from the colons of the address, so there is no
  // result.
  EXPECT_FALSE(Routes::splitHostPort("::1:80"));
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_TRUE(IsTLSAddress(":443"));
  EXPECT_FALSE(IsTLSAddress("443"));
  // The colon belongs to the suffix: ":8443" ends in "443" but not in ":443".
  EXPECT_FALSE(IsTLSAddress(":8443"));
}

}  // namespace
}  // namespace zolt
