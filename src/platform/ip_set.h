// IP addresses and a set of address ranges, for decisions taken on every
// request (whose proxy to believe): parsing allocates nothing, and a lookup
// walks a short vector of prefixes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// held as the IPv4 address it maps, so that IPv4 ranges match it.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four
  bool v4 = false;
};

// The address in text, IPv4 dotted quad or IPv6 (a "%zone" suffix is
// ignored); nothing for anything else, brackets and ports included.
std::optional<IPAddr> ParseIP(std::string_view text);

class IPSet {
 public:
  // The empty set: contains no address.
  IPSet() = default;

  // A set of addresses ("192.0.2.7", "::1") and CIDR ranges ("10.0.0.0/8",
  // "fd00::/8"); bits below the prefix length are ignored. The error names
  // the first entry that is neither.
  static Result<IPSet> Parse(const std::vector<std::string>& entries);

  // Loopback and the private ranges: 127.0.0.0/8, ::1, 10.0.0.0/8,
  // 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
  static const std::vector<std::string>& PrivateRanges();

  bool Contains(const IPAddr& ip) const;
  // Whether text is an address (as ParseIP reads it) in the set.
  bool Contains(std::string_view text) const;

  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    IPAddr base;  // masked to the prefix
    int bits = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace zolt::platform
