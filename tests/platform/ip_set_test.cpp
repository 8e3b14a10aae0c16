/*
 * Checks address parsing first and then sets of addresses and CIDR ranges built from text. Parsing
 * decides whether an address counts as IPv4, and IPv4-mapped IPv6 text is treated as IPv4
 * throughout, in single addresses as well as ranges. The tables place addresses just inside and
 * just outside each range, where a wrong mask would show. A set is built whole or not at all, so
 * one bad entry turns the result into an error.
 */
#include "platform/ip_set.h"

#include <gtest/gtest.h>

namespace zolt::platform {
namespace {

TEST(IPSet, ParseIPReadsPlainAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
  } cases[] = {
      {"192.0.2.7", true, true},
      {"::1", true, false},
      {"2001:db8::1", true, false},
      {"::ffff:10.1.2.3", true, true},  // IPv4-mapped: held as IPv4
      {"fe80::1%eth0", true, false},
      {"", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"256.1.1.1", false, false},
      {"1.2.3.4:80", false, false},
      {"[::1]", false, false},
      {"1.2.3.4 5.6.7.8", false, false},
      {"10.0.0.1%eth0", false, false},
      {"example.com", false, false},
      {"::ffff:10.1.2.3:80", false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    // The family is compared only when parsing succeeded as expected, so an unexpected failure is
    // reported above without reading an empty optional.
    if (ip && c.ok) {
      EXPECT_EQ(ip->v4, c.v4) << c.text;
    }
  }
  // A text longer than any address is refused, not cut.
  EXPECT_FALSE(ParseIP(std::string(200, '1')));
  // Both spellings must yield identical bytes.
  EXPECT_EQ(ParseIP("::ffff:10.1.2.3")->bytes, ParseIP("10.1.2.3")->bytes);
}

TEST(IPSet, ContainsByPrefix) {
  auto set = IPSet::Parse({"10.0.0.0/8", "192.0.2.7", "172.16.0.0/12", "2001:db8:ab00::/40",
                           "::1", "198.51.100.77/25", "::ffff:203.0.113.0/120"});
  ASSERT_TRUE(set) << set.error().message();
  struct Case {
    const char* addr;
    bool in;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.15.255.255", false},
      {"198.51.100.1", true},  // host bits of a range are ignored
      {"198.51.100.127", true},
      {"198.51.100.128", false},
      {"203.0.113.9", true},  // an IPv4-mapped range holds IPv4 addresses
      {"203.0.114.9", false},
      {"2001:db8:ab12::1", true},
      {"2001:db8:ac00::1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:10.9.9.9", true},  // an IPv4-mapped peer matches IPv4 ranges
      {"::ffff:11.9.9.9", false},
      {"::a00:1", false},  // IPv4-compatible is not IPv4
      {"garbage", false},
      {"", false},
  };
  // Text that is no address is simply not contained; the lookup reports no error for it.
  for (const auto& c : cases) EXPECT_EQ(set->Contains(std::string_view(c.addr)), c.in) << c.addr;
}

TEST(IPSet, PrivateRangesAndEdges) {
  auto priv = IPSet::Parse(IPSet::PrivateRanges());
  ASSERT_TRUE(priv);
  // fc00::1 and fdff::1 share their first seven bits, but fe00::1 differs in the seventh, so it
  // belongs to the list below.
  for (const char* in : {"127.0.0.1", "127.255.0.3", "::1", "10.1.2.3", "172.20.0.1",
                         "192.168.1.1", "fc00::1", "fdff::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(priv->Contains(std::string_view(in))) << in;
  }
  for (const char* out : {"128.0.0.1", "8.8.8.8", "::2", "fe00::1", "2001:db8::1", "192.169.0.1",
                          "172.32.0.1"}) {
    EXPECT_FALSE(priv->Contains(std::string_view(out))) << out;
  }
  EXPECT_FALSE(IPSet().Contains(std::string_view("127.0.0.1")));
  // A prefix length of 0 is valid and leaves no bits to compare.
  auto all = IPSet::Parse({"0.0.0.0/0", "::/0"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(std::string_view("203.0.113.1")));
  EXPECT_TRUE(all->Contains(std::string_view("2001:db8::1")));
}

TEST(IPSet, BadEntriesAreNamed) {
  // The valid first entry shows that one bad neighbour fails the whole list. A zone such as %eth0
  // is refused here although ParseIP takes it, and a mapped range shorter than /96 would cut into
  // the mapping prefix itself.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8/8", "10.0.0.0/-1",
                          "10.0.0.0/ 8", "example.com", "10.0.0.0/8 ", "fe80::1%eth0",
                          "::ffff:1.2.3.4/95", "1.2.3.4-1.2.3.9"}) {
    auto set = IPSet::Parse({"127.0.0.1", bad});
    ASSERT_FALSE(set) << bad;
    // The message quotes the entry unchanged, blanks included, so a stray space can be seen.
    EXPECT_EQ(set.error().message(),
              std::string("not an IP address or CIDR range: \"") + bad + "\"");
  }
}

}  // namespace
}  // namespace zolt::platform
