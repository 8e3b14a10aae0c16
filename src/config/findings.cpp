/*
 * Turns a loaded Configuration, or two of them, into text lines for the operator: entries without
 * effect, AutoCert settings that cannot work, changes that wait for a restart, and the exemptions
 * in force. Each function only reads its arguments and returns the text; writing it out is the
 * caller's part. An empty vector or string means there is nothing to say. StartupWarnings uses the
 * three helpers at the top, while RestartOnlyChanges compares two records field by field.
 */
#include "config/findings.h"

#include <algorithm>

#include <fmt/core.h>

#include "platform/host_port.h"
#include "platform/strings.h"

namespace zolt {

namespace {

// Host names that no public CA issues a certificate for: single labels and
// the names reserved for local and test use.
bool PubliclyUnissuable(const std::string& name) {
  // A single label such as "localhost" ends here. The suffixes below begin with a dot, so
  // "shop.local" matches but "shop.mylocal" does not.
  if (name.find('.') == std::string::npos) return true;
  for (const char* suffix : {".local", ".localhost", ".test", ".example", ".invalid", ".internal",
                             ".lan", ".home.arpa"}) {
    if (platform::HasSuffix(name, suffix)) return true;
  }
  return false;
}

bool IsLoopbackHost(const std::string& host) {
  // An empty host, as in ":443", is not loopback: such a listener takes connections on every
  // interface.
  return host == "localhost" || host == "::1" || platform::HasPrefix(host, "127.");
}

// Whether the TLS listeners serve host (a Certs key may be a wildcard).
bool ServedOverTLS(const Configuration& config, const std::string& key) {
  if (!config.Routes) return false;
  std::string wanted = platform::ToLowerASCII(key);
  for (const auto& [front, names] : config.Routes->frontAddrDomains) {
    if (!IsTLSAddress(front)) continue;
    for (const auto& name : names) {
      if (name == wanted) return true;
      if (platform::HasPrefix(wanted, "*.") && platform::HasSuffix(name, wanted.substr(1)) &&
          name.find('.') == name.size() - (wanted.size() - 1)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> IgnoredRoutes(const Configuration& config) {
  return config.Routes ? config.Routes->ignored : std::vector<std::string>{};
}

std::vector<std::string> InvalidBlacklistEntries(const Configuration& config) {
  std::vector<std::string> out;
  const auto* list = config.IP.get("Blacklist");
  if (!list) return out;
  for (const auto& entry : *list) {
    if (!IsIPAddress(entry)) {
      out.push_back(fmt::format(
          "IP Blacklist entry \"{}\" is not an IP address: it never matches a client", entry));
    }
  }
  return out;
}

std::vector<std::string> StartupWarnings(const Configuration& config) {
  std::vector<std::string> out;
  for (const auto& [host, files] : config.Certs) {
    if (ServedOverTLS(config, host)) continue;
    out.push_back(fmt::format(
        "Certs entry \"{}\" is used by no TLS front listener: TLS is served only on front "
        "addresses ending in \":443\"",
        host));
  }
  // The TLS domains that AutoCert asks the CA for: those without a manual
  // certificate.
  std::vector<std::string> acme;
  // With an ACMEDirectory set, another CA decides, so the limits of the public one do not apply.
  // HaveSSL() must be true only when Routes is set, because Routes is dereferenced from here on
  // without a check.
  if (config.AutoCert && config.HaveSSL() && config.ACMEDirectory.empty()) {
    for (const auto& name : config.Routes->domainsSSL) {
      if (!config.Certs.contains(name)) acme.push_back(name);
    }
  }
  if (!acme.empty()) {
    std::vector<std::string> unissuable;
    for (const auto& name : acme) {
      if (PubliclyUnissuable(name)) unissuable.push_back(name);
    }
    if (!unissuable.empty()) {
      out.push_back(fmt::format("AutoCert: no public ACME CA issues certificates for {}",
                                platform::Join(unissuable, ", ")));
    }
    bool reachable = false;
    std::vector<std::string> fronts;
    // Fronts of either kind are looked at, TLS or plain, and one outside loopback is enough. An
    // address that cannot be split does not count as reachable.
    for (const auto& [front, names] : config.Routes->frontAddrs) {
      fronts.push_back(front);
      auto hp = platform::SplitHostPort(front);
      if (hp && !IsLoopbackHost(hp->host)) reachable = true;
    }
    if (!reachable) {
      out.push_back(fmt::format(
          "AutoCert: every front listener is on a loopback address ({}): the public ACME CA "
          "cannot reach this machine to validate its domains (ACMEDirectory names another CA)",
          platform::Join(fronts, ", ")));
    }
  }
  return out;
}

// A setting has no line unless it is compared here, so a new one that is read only at start needs
// its own check.
std::vector<std::string> RestartOnlyChanges(const Configuration& before, const Configuration& after) {
  std::vector<std::string> out;
  auto note = [&out](const char* what, const char* how) {
    out.push_back(fmt::format("NOTE: {} changed: {}", what, how));
  };
  constexpr const char* kAtRestart = "takes effect at the next restart, not now";
  if (!(before.RawRoutes == after.RawRoutes)) {
    note("Routes", "takes effect at the next restart, not now (the listeners, their addresses and "
                   "host names stay those of the start)");
  }
  if (!(before.Certs == after.Certs)) note("Certs", kAtRestart);
  if (before.AutoCert != after.AutoCert) note("AutoCert", kAtRestart);
  if (before.ACMEDirectory != after.ACMEDirectory) note("ACMEDirectory", kAtRestart);
  if (before.ACMETrustPEM != after.ACMETrustPEM) note("ACMETrustPEM", kAtRestart);
  if (before.HeaderSizeMB != after.HeaderSizeMB) note("HeaderSizeMB", kAtRestart);
  if (before.proxyProtocolFronts != after.proxyProtocolFronts) note("ProxyProtocol", kAtRestart);
  if (before.ReadTimeout != after.ReadTimeout) note("ReadTimeout", kAtRestart);
  if (before.WriteTimeout != after.WriteTimeout) note("WriteTimeout", kAtRestart);
  if (before.IdleTimeout != after.IdleTimeout) note("IdleTimeout", kAtRestart);
  if (before.BackendHeaderTimeout != after.BackendHeaderTimeout) {
    note("BackendHeaderTimeout", kAtRestart);
  }
  // Compares whether protection is on, not the secret itself: replacing one secret by another
  // while IsCSRF() stays the same gives no line.
  if (before.IsCSRF() != after.IsCSRF()) {
    note("CSRFSecret", "switching CSRF protection on or off takes effect at the next restart "
                       "(the form fields of pages follow at once)");
  }
  if (before.CSRFField != after.CSRFField) note("CSRFField", kAtRestart);
  if (before.IoThreads != after.IoThreads) note("IoThreads", kAtRestart);
  if (before.Admin != after.Admin) {
    note("Admin", "takes effect at the next restart, not now (the admin listener stays on the "
                  "address of the start)");
  }
  if (before.AlwaysHTTPS != after.AlwaysHTTPS) {
    note("AlwaysHTTPS", "the Strict-Transport-Security header follows at once; the redirect of "
                        "plain listeners changes at the next restart");
  }
  return out;
}

std::string SkipRulesInForce(const Configuration& config) {
  // With rules on one side only, the other reads "none"; the line is left out only when both are
  // empty.
  if (config.skipDetection.empty() && config.skipSanitize.empty()) return "";
  auto list = [](const std::vector<std::string>& rules) {
    return rules.empty() ? std::string("none") : platform::Join(rules, ", ");
  };
  return fmt::format("-- Skip rules in force: not scanned: {}; not sanitized: {}",
                     list(config.skipDetection), list(config.skipSanitize));
}

std::string ExclusionsInForce(const Configuration& config) {
  if (config.Exclusions.empty()) return "";
  std::vector<std::string> entries;
  // Numbers start at 1, as do those in the errors of DecodeExclusions. Entries are joined with ";
  // " because String() already puts ", " between its parts: "1) Host shop.example, Field URL:q; 2)
  // Sample <script".
  for (size_t i = 0; i < config.Exclusions.size(); ++i)
    entries.push_back(fmt::format("{}) {}", i + 1, config.Exclusions[i].String()));
  return "-- Exclusions in force: " + platform::Join(entries, "; ");
}

}  // namespace zolt
