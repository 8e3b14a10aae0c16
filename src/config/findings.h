// What a loaded configuration accepts but an operator wants to hear of:
// entries that are ignored, and settings that cannot do what they seem to
// ask for on this machine. Said once at start-up; `zolt -t` lists them too.
#pragma once

#include <string>
#include <vector>

#include "config/configuration.h"

namespace zolt {

// Route lines that are ignored, with the reason.
std::vector<std::string> IgnoredRoutes(const Configuration& config);
// Blacklist entries that are not IP addresses (they never match a client).
std::vector<std::string> InvalidBlacklistEntries(const Configuration& config);
// Certs entries for a host that no TLS front listener serves, and AutoCert
// with TLS domains that no ACME CA can validate from this configuration.
std::vector<std::string> StartupWarnings(const Configuration& config);

// The line that names the fields the skip rules exempt from detection and
// from sanitizing; "" when there are none.
std::string SkipRulesInForce(const Configuration& config);
// The line that lists the exclusions, numbered as in the file; "" when there
// are none.
std::string ExclusionsInForce(const Configuration& config);

// The settings that changed from before to after but take effect only when
// the process restarts (the listeners, their servers, certificates and
// CSRF protection are built at start), one line each.
std::vector<std::string> RestartOnlyChanges(const Configuration& before, const Configuration& after);

}  // namespace zolt
