/*
 * Checks how ClientAddressOf picks the client from the peer's address, the X-Forwarded-For lines
 * and a set of trusted networks. Each row of a table becomes a fresh Request, and three results
 * are compared: the client, the direct peer and whether that peer is trusted. A second test keeps
 * the request and changes the set, to show that the set decides whether the header counts.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace zolt::http {
namespace {

// Who the client is, for a peer trusted or not and the X-Forwarded-For
// lines it sent.
TEST(ClientAddress, ForwardedListIsBelievedOnlyFromTrustedProxies) {
  // Parse's result is dereferenced at once, so the ranges must be well formed. The IPv4 range also
  // has to match mapped peers and entries such as ::ffff:10.0.0.9.
  const auto trusted = *platform::IPSet::Parse({"10.0.0.0/8", "::1", "fd00::/8"});
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string> lines;  // X-Forwarded-For lines
    const char* client;
    // The peer's own address without port or brackets, so "[::1]:4000" gives "::1", whatever the
    // header says.
    const char* direct;
    bool trustedPeer;
  };
  const Case cases[] = {
      // An untrusted peer is the client whatever it claims.
      {"untrusted, no header", "203.0.113.5:4000", {}, "203.0.113.5", "203.0.113.5", false},
      {"untrusted, one entry", "203.0.113.5:4000", {"1.2.3.4"}, "203.0.113.5", "203.0.113.5", false},
      {"untrusted, several entries", "203.0.113.5:4000", {"1.2.3.4, 10.0.0.1"}, "203.0.113.5",
       "203.0.113.5", false},
      {"untrusted, several lines", "203.0.113.5:4000", {"1.2.3.4", "10.0.0.2"}, "203.0.113.5",
       "203.0.113.5", false},
      {"untrusted, garbage", "203.0.113.5:4000", {"evil"}, "203.0.113.5", "203.0.113.5", false},
      {"untrusted IPv6", "[2001:db8::5]:4000", {"1.2.3.4"}, "2001:db8::5", "2001:db8::5", false},
      {"untrusted IPv4-mapped", "[::ffff:203.0.113.5]:4000", {"1.2.3.4"}, "::ffff:203.0.113.5",
       "::ffff:203.0.113.5", false},
      // A trusted peer: the rightmost untrusted entry.
      {"trusted, no header", "10.0.0.9:4000", {}, "10.0.0.9", "10.0.0.9", true},
      {"trusted, one entry", "10.0.0.9:4000", {"1.2.3.4"}, "1.2.3.4", "10.0.0.9", true},
      {"trusted, several entries", "10.0.0.9:4000", {"6.6.6.6, 1.2.3.4 ,\t10.0.0.7 "}, "1.2.3.4",
       "10.0.0.9", true},
      {"trusted, several lines", "10.0.0.9:4000", {"6.6.6.6, 1.2.3.4", "10.0.0.7", "10.0.0.8"},
       "1.2.3.4", "10.0.0.9", true},
      {"trusted, the last line untrusted", "10.0.0.9:4000", {"1.2.3.4", "5.6.7.8"}, "5.6.7.8",
       "10.0.0.9", true},
      {"trusted, all entries trusted: the leftmost", "10.0.0.9:4000",
       {"10.1.1.1, 10.2.2.2", "10.3.3.3"}, "10.1.1.1", "10.0.0.9", true},
      {"trusted, garbage next to the peer", "10.0.0.9:4000", {"1.2.3.4, evil"}, "10.0.0.9",
       "10.0.0.9", true},
      {"trusted, garbage behind a trusted entry", "10.0.0.9:4000", {"1.2.3.4, nope, 10.0.0.3"},
       "10.0.0.3", "10.0.0.9", true},
      {"trusted, garbage left of the client", "10.0.0.9:4000", {"evil, 1.2.3.4"}, "1.2.3.4",
       "10.0.0.9", true},
      {"trusted, an address with a port is no address", "10.0.0.9:4000", {"1.2.3.4:80"},
       "10.0.0.9", "10.0.0.9", true},
      {"trusted, an empty line", "10.0.0.9:4000", {"1.2.3.4", ""}, "10.0.0.9", "10.0.0.9", true},
      {"trusted, an empty entry", "10.0.0.9:4000", {"1.2.3.4,,10.0.0.5"}, "10.0.0.5", "10.0.0.9",
       true},
      {"trusted IPv6 peer, IPv6 entries", "[::1]:4000", {"2001:db8::7, fd00::3"}, "2001:db8::7",
       "::1", true},
      {"trusted IPv4-mapped peer", "[::ffff:10.0.0.9]:4000", {"1.2.3.4"}, "1.2.3.4",
       "::ffff:10.0.0.9", true},
      {"a trusted IPv4-mapped entry is skipped", "10.0.0.9:4000", {"1.2.3.4, ::ffff:10.0.0.4"},
       "1.2.3.4", "10.0.0.9", true},
      {"an untrusted IPv4-mapped entry is the client", "10.0.0.9:4000",
       {"1.2.3.4, ::ffff:5.6.7.8"}, "::ffff:5.6.7.8", "10.0.0.9", true},
      // A peer without an address is nobody's proxy.
      {"no peer", "", {"1.2.3.4"}, "", "", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.RemoteAddr = c.peer;
    // One Add per line keeps the lines as separate values in the order received.
    for (const auto& line : c.lines) req.Header.Add("X-Forwarded-For", line);
    auto got = ClientAddressOf(req, trusted);
    EXPECT_EQ(got.IP, c.client) << c.name;
    EXPECT_EQ(got.Direct, c.direct) << c.name;
    EXPECT_EQ(got.TrustedPeer, c.trustedPeer) << c.name;
  }
}

TEST(ClientAddress, AnEmptySetTrustsNobody) {
  Request req;
  req.RemoteAddr = "127.0.0.1:4000";
  req.Header.Add("X-Forwarded-For", "1.2.3.4");
  EXPECT_EQ(ClientAddressOf(req, platform::IPSet()).IP, "127.0.0.1");
  // Loopback is among the private ranges, so the same peer is now trusted and the header decides.
  EXPECT_EQ(ClientAddressOf(req, *platform::IPSet::Parse(platform::IPSet::PrivateRanges())).IP,
            "1.2.3.4");
}

}  // namespace
}  // namespace zolt::http
