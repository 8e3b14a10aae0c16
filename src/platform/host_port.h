// Network addresses written as "host:port", with an IPv6 host in brackets
// ("[::1]:443"): the strict split and join that addresses from the
// configuration get, and the lenient split of the socket addresses the
// system makes or is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// The standard split: the host may be empty, an IPv6 host must be in
// brackets, and nothing but the port may follow the closing bracket. Errors
// read "address <hostport>: <reason>".
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// What SplitAddr does with a host that still holds a colon after its
// brackets are taken off, that is an IPv6 address written without them.
enum class BareIPv6 { kAllowed, kRefused };

// The lenient split: at the last colon, the brackets of a "[host]" removed
// and the host otherwise kept as written (empty, or "[" without "]", too).
// None when there is no colon, or for a bare IPv6 host when refused.
std::optional<HostPort> SplitAddr(std::string_view addr, BareIPv6 bare);

}  // namespace zolt::platform
