// The route table: front address -> backend address -> host names, parsed
// from the configuration's "Routes" map, plus the host-name lists that
// decide HTTPS redirection and automatic certificates.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/host_port.h"
#include "platform/ordered_map.h"

namespace zolt {

// Backend address ("host:port") to the host names it serves, in order.
using BackAddrsDomains = platform::OrderedMap<std::vector<std::string>>;
// Front address ("host:port", host possibly empty) to its backends.
using FrontAddrs = platform::OrderedMap<BackAddrsDomains>;

using platform::HostPort;
using platform::JoinHostPort;
using platform::SplitHostPort;

class Routes {
 public:
  FrontAddrs frontAddrs;
  platform::OrderedMap<std::vector<std::string>> frontAddrDomains;
  platform::OrderedMap<std::string> domainTargets;  // "name:front" -> backend
  std::vector<std::string> domainsAll;
  std::vector<std::string> domainsPlain;
  std::vector<std::string> domainsSSL;
  // Each entry Parse skipped, with the reason ("route "KEY" ignored: ...").
  std::vector<std::string> ignored;

  // Adds every valid entry of the raw "Routes" map; invalid entries are
  // skipped and listed in ignored. The table must be empty before.
  const FrontAddrs& Parse(const platform::OrderedMap<std::string>& raw);

  // Records one route for the given names.
  void AddNew(const std::string& front, const std::string& back,
              const std::vector<std::string>& names);

  // A text without ":" is a port on all interfaces; otherwise the standard
  // host:port split (bracketed IPv6 hosts allowed).
  static platform::Result<HostPort> splitHostPort(std::string text);

  // ":"-prefixed, lower-cased port with the words http and https as numbers.
  static std::string wordPortToNumber(const std::string& port);

  // A front address as the route table writes it ("8080" and ":http" are
  // ":8080" and ":80"); nothing for a text that is not an address with a
  // port.
  static std::optional<std::string> FrontAddress(std::string_view text);

  // Number of front addresses.
  size_t Len() const { return frontAddrs.size(); }
};

// Whether text is an IPv4 or IPv6 address (no brackets, no zone).
bool IsIPAddress(const std::string& text);

// Whether a front address is a TLS one: at least 4 characters ending ":443".
bool IsTLSAddress(const std::string& addr);

}  // namespace zolt
