// Any bytes as the first bytes of a connection on a listener behind a load
// balancer. The header parser must not crash, and its verdicts must agree
// with each other: a complete header is never longer than what it was
// given, every prefix of a complete header is incomplete (the reader relies
// on that to take bytes off the socket without passing the header's end),
// and what follows a complete header never changes the verdict on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/proxy_protocol.h"

using zolt::http::ParseProxyHeader;
using zolt::http::ProxyHeaderParse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ProxyHeaderParse p = ParseProxyHeader(in);
  if (p.outcome != ProxyHeaderParse::kComplete) return 0;
  if (p.length == 0 || p.length > in.size()) std::abort();
  for (size_t n = 0; n < p.length; ++n) {
    if (ParseProxyHeader(in.substr(0, n)).outcome != ProxyHeaderParse::kIncomplete) std::abort();
  }
  ProxyHeaderParse alone = ParseProxyHeader(in.substr(0, p.length));
  if (alone.outcome != ProxyHeaderParse::kComplete || alone.length != p.length ||
      alone.header.source != p.header.source) {
    std::abort();
  }
  return 0;
}
