/*
 * Checks the admin listener's address in two steps: its form alone, then against the front
 * addresses of Routes. The second step passes over an address it cannot split, since refusing a
 * bad form is the first step's task.
 */
#include "config/admin_address.h"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "platform/gofmt.h"
#include "platform/host_port.h"

namespace zolt {

namespace {

bool EveryInterface(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

}  // namespace

bool IsAdminAddress(std::string_view addr) {
  auto split = platform::SplitHostPort(addr);
  if (!split) return false;
  const std::string& port = split->port;
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  // At most five digits get here, so the value is 99999 or less and std::stoi cannot overflow.
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

platform::Status CheckAdminAgainstRoutes(const std::string& admin, const Routes& routes) {
  if (admin.empty()) return {};
  auto a = platform::SplitHostPort(admin);
  if (!a) return {};
  for (const auto& [front, backends] : routes.frontAddrs) {
    auto f = platform::SplitHostPort(front);
    if (!f || f->port != a->port) continue;
    if (f->host == a->host || EveryInterface(f->host) || EveryInterface(a->host)) {
      return platform::Fail(fmt::format(
          "Admin: {} is the address of the front listener {} of Routes; the admin listener needs "
          "a port of its own (key \"Admin\")",
          platform::Quote(admin), platform::Quote(front)));
    }
  }
  return {};
}

}  // namespace zolt
