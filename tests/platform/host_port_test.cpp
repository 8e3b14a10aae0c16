/*
 * Table tests for splitting an address into host and port and for joining the two again. The
 * strict split reports a precise error text for each malformed form. The lenient one merely cuts
 * at the last colon and takes a mode that decides whether an unbracketed host may itself contain
 * colons.
 */
#include "platform/host_port.h"

#include <gtest/gtest.h>

namespace zolt::platform {
namespace {

// The strict split that route and listener addresses from the
// configuration get.
TEST(HostPort, SplitHostPortIsTheStandardSplit) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;  // null: split
  } cases[] = {
      {"a.example:80", "a.example", "80", nullptr},
      {":443", "", "443", nullptr},
      {"a.example:", "a.example", "", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"a.example", "", "", "address a.example: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  // The error text repeats the whole input, so it is compared in full. Host and port are looked at
  // only after a successful split; an empty host or an empty port is a success, not an error.
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    }
  }
}

// Brackets are added only when the host contains a colon, so that the strict split can take the
// result apart again.
TEST(HostPort, JoinBracketsAHostWithAColon) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.example", "443"), "a.example:443");
  EXPECT_EQ(JoinHostPort("", "443"), ":443");
}

// The lenient split of socket addresses: listen and dial addresses allow a
// bare IPv6 host; the host of a peer's address (forwarding headers, user
// records) refuses it.
TEST(HostPort, SplitAddrAtTheLastColon) {
  struct Case {
    const char* in;
    // Decides about a host that still has a colon after the cut. "::1:80" gives host "::1" when
    // allowed and fails when refused. "[ab:80" passes in both modes' terms, as "[ab" has no colon;
    // brackets come off only as a pair.
    BareIPv6 bare;
    bool split;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:5555", BareIPv6::kAllowed, true, "127.0.0.1", "5555"},
      {":8080", BareIPv6::kAllowed, true, "", "8080"},
      {"[::1]:80", BareIPv6::kAllowed, true, "::1", "80"},
      {"::1:80", BareIPv6::kAllowed, true, "::1", "80"},
      {"[::1:80", BareIPv6::kAllowed, true, "[::1", "80"},
      {"a.example:", BareIPv6::kAllowed, true, "a.example", ""},
      {"nohost", BareIPv6::kAllowed, false, "", ""},
      {"127.0.0.1:5555", BareIPv6::kRefused, true, "127.0.0.1", "5555"},
      {"[::1]:80", BareIPv6::kRefused, true, "::1", "80"},
      {"[ab:80", BareIPv6::kRefused, true, "[ab", "80"},
      {"::1:80", BareIPv6::kRefused, false, "", ""},
      {"[::1:80", BareIPv6::kRefused, false, "", ""},
      {"::1", BareIPv6::kRefused, false, "", ""},
      {"nohost", BareIPv6::kRefused, false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitAddr(c.in, c.bare);
    // An address without a colon fails in both modes. "::1" fails when refused because the cut
    // leaves ":" as its host.
    ASSERT_EQ(got.has_value(), c.split) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace zolt::platform
