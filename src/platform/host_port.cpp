/*
 * Splits an address into host and port at its last colon, and joins the two again. The strict
 * split gives a reason for each refusal through addrError, while the lenient one just returns
 * nothing. Both copy the parts into new strings, so the result does not depend on the input view.
 */
#include "platform/host_port.h"

namespace zolt::platform {

namespace {

Result<HostPort> addrError(std::string_view addr, const char* why) {
  return Fail("address " + std::string(addr) + ": " + why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The last colon must directly follow the "]": "[::1]:80:90" has too many colons, "[::1]x:80"
    // has no port. The size test above keeps hostport[end + 1] in range.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  // The two searches skip only the accepted pair of brackets and start at 0 without one, so a
  // bracket in the port is refused as well.
  if (hostport.find('[', j) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, or it gets a second pair.
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<HostPort> SplitAddr(std::string_view addr, BareIPv6 bare) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Brackets skip the colon test, so "[::1]:80" passes even under kRefused.
    host = host.substr(1, host.size() - 2);
  } else if (bare == BareIPv6::kRefused && host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace zolt::platform
