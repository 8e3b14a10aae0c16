/*
 * Turns raw route entries, each a "front->back" key with a list of host names, into the nested
 * front and backend table and the name lists derived from it. Parse brings both sides of a key to
 * one spelling through FrontAddress before AddNew stores them, so "http" and ":80" end up under
 * the same front. AddNew then fills the table, the per-front names, the domain lists and the
 * lookup by name and front together, which keeps them in step.
 */
#include "routes/routes.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/core.h>

#include "platform/strings.h"

namespace zolt {

using platform::Result;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void AppendUnique(std::vector<std::string>& list, const std::string& s) {
  if (!Contains(list, s)) list.push_back(s);
}

std::string TrimColons(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ':') ++b;
  while (e > b && s[e - 1] == ':') --e;
  return s.substr(b, e - b);
}

}  // namespace

// The buffer has the 16 bytes an IPv6 address needs; inet_pton returns 1 only for a text it could
// parse.
bool IsIPAddress(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsTLSAddress(const std::string& addr) {
  return addr.size() >= 4 && platform::HasSuffix(addr, ":443");
}

Result<HostPort> Routes::splitHostPort(std::string text) {
  if (text.find(':') == std::string::npos) text = ":" + text;
  return SplitHostPort(text);
}

// Other words pass through lower-cased: "FTP" gives ":ftp", with no check that a port is numeric.
std::string Routes::wordPortToNumber(const std::string& port) {
  std::string p = platform::ToLowerASCII(port);
  if (!platform::HasPrefix(p, ":")) p = ":" + p;
  if (p == ":https") return ":443";
  if (p == ":http") return ":80";
  return p;
}

const FrontAddrs& Routes::Parse(const platform::OrderedMap<std::string>& raw) {
  for (const auto& [key, value] : raw) {
    auto sides = platform::Split(key, "->");
    if (sides.size() != 2) {
      ignored.push_back(fmt::format(
          "route \"{}\" ignored: a route is a front address, \"->\" and a backend address", key));
      continue;
    }
    auto front = FrontAddress(sides[0]);
    auto back = FrontAddress(sides[1]);
    if (!front || !back) {
      // When both sides are bad, the message names the front one.
      ignored.push_back(fmt::format("route \"{}\" ignored: \"{}\" is not an address with a port",
                                    key, platform::TrimSpace(sides[front ? 1 : 0])));
      continue;
    }
    const std::string& frontAddr = *front;
    const std::string& backAddr = *back;
    std::string names = platform::ReplaceAll(platform::ToLowerASCII(value), ",", " ");
    AddNew(frontAddr, backAddr, platform::Fields(names));
  }
  return frontAddrs;
}

std::optional<std::string> Routes::FrontAddress(std::string_view text) {
  auto split = splitHostPort(std::string(platform::TrimSpace(text)));
  if (!split || split->port.empty()) return std::nullopt;
  // The colon that wordPortToNumber puts in front has to go before joining: "HTTP" becomes ":80",
  // then "80", then the address ":80".
  return JoinHostPort(split->host, TrimColons(wordPortToNumber(split->port)));
}

void Routes::AddNew(const std::string& front, const std::string& back,
                    const std::vector<std::string>& names) {
  BackAddrsDomains& backs = frontAddrs[front];
  std::vector<std::string>& served = backs[back];
  for (const auto& name : names) AppendUnique(served, name);
  std::vector<std::string>& onFront = frontAddrDomains[front];
  for (const auto& name : names) AppendUnique(onFront, name);
  for (const auto& name : names) {
    // IP addresses stay out of the three domain lists but are still served and still get a target
    // below.
    if (IsIPAddress(name)) continue;
    AppendUnique(domainsAll, name);
    if (!IsTLSAddress(front)) {
      AppendUnique(domainsPlain, name);
    } else if (name != "localhost" && !platform::HasSuffix(name, ".zq")) {
      AppendUnique(domainsSSL, name);
    }
  }
  // With front ":443" the key for "a.com" is "a.com::443", so one name can have a different
  // backend on each front.
  for (const auto& name : names) domainTargets.set(name + ":" + front, back);
}

}  // namespace zolt
