/*
 * Parses addresses and prefix ranges and tests whether an address falls in a set. ParseIP brings
 * text to one form, with IPv4-mapped IPv6 reduced to plain IPv4, and both building and lookup go
 * through it, so the two sides compare alike. Parse masks each base before storing it, and
 * Contains relies on that when it compares whole bytes and then the leftover bits.
 */
#include "platform/ip_set.h"

#include <arpa/inet.h>

#include <cstring>

namespace zolt::platform {

namespace {

// The longest IPv6 text inet_pton reads, with its terminating NUL.
constexpr size_t kMaxIPText = INET6_ADDRSTRLEN;

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  return std::memcmp(b.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

// Keeps the first bits of ip, clears the rest.
void Mask(IPAddr& ip, int bits) {
  const int width = ip.v4 ? 4 : 16;
  for (int i = 0; i < width; ++i) {
    const int keep = bits - 8 * i;
    if (keep >= 8) continue;
    ip.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
}

std::optional<int> ParsePrefixLength(std::string_view text, int max) {
  // Three digits at most keep n within 999, so it cannot overflow. Signs and spaces are refused.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (auto zone = text.find('%'); zone != std::string_view::npos) {
    // A zone belongs only to an IPv6 address.
    if (text.substr(0, zone).find(':') == std::string_view::npos) return std::nullopt;
    text = text.substr(0, zone);
  }
  // inet_pton needs a terminated string, so one byte of buf is kept for the NUL.
  if (text.empty() || text.size() >= kMaxIPText) return std::nullopt;
  char buf[kMaxIPText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  if (IsV4Mapped(ip.bytes)) {
    // Moves the IPv4 part to the front and zeroes the rest, the same layout that dotted text
    // produces.
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

Result<IPSet> IPSet::Parse(const std::vector<std::string>& entries) {
  IPSet set;
  for (const auto& entry : entries) {
    std::string_view text = entry;
    std::string_view length;
    bool ranged = false;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      length = text.substr(slash + 1);
      text = text.substr(0, slash);
      ranged = true;
    }
    // A zone names an interface, not a range of addresses.
    auto ip = text.find('%') == std::string_view::npos ? ParseIP(text) : std::nullopt;
    if (!ip) return Fail("not an IP address or CIDR range: \"" + entry + "\"");
    // An IPv4-mapped range counts its prefix within the IPv4 address.
    const bool mapped = ip->v4 && text.find(':') != std::string_view::npos;
    const int max = ip->v4 && !mapped ? 32 : 128;
    int bits = ip->v4 ? 32 : 128;
    if (ranged) {
      auto n = ParsePrefixLength(length, max);
      if (!n || (mapped && *n < 96)) {
        return Fail("not an IP address or CIDR range: \"" + entry + "\"");
      }
      bits = mapped ? *n - 96 : *n;
    }
    Mask(*ip, bits);
    set.ranges_.push_back({*ip, bits});
  }
  return set;
}

const std::vector<std::string>& IPSet::PrivateRanges() {
  static const std::vector<std::string> ranges = {"127.0.0.0/8",    "::1",
                                                  "10.0.0.0/8",     "172.16.0.0/12",
                                                  "192.168.0.0/16", "fc00::/7"};
  return ranges;
}

bool IPSet::Contains(const IPAddr& ip) const {
  for (const auto& r : ranges_) {
    if (r.base.v4 != ip.v4) continue;
    const int whole = r.bits / 8;
    if (std::memcmp(r.base.bytes.data(), ip.bytes.data(), whole) != 0) continue;
    const int rest = r.bits % 8;
    // Must return before bytes[whole] is read, since a /128 gives whole = 16, one past the array.
    // A prefix of 0 also ends here, matching the whole family.
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((ip.bytes[whole] & mask) == r.base.bytes[whole]) return true;
  }
  return false;
}

bool IPSet::Contains(std::string_view text) const {
  if (ranges_.empty()) return false;
  auto ip = ParseIP(text);
  return ip && Contains(*ip);
}

}  // namespace zolt::platform
