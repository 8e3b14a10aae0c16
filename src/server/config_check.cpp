/*
 * Loads one configuration file in check-only mode, fills in its defaults, and only then checks it.
 * Errors from the routes, the blacklist and the certificate pairs gather in one list, so a single
 * run reports them together. Warnings are printed but do not affect the exit status, which is 1
 * when the load fails or that list is not empty.
 */
#include "server/config_check.h"

#include <fmt/core.h>

#include "config/configuration.h"
#include "config/findings.h"
#include "log/log_manager.h"
#include "platform/strings.h"
#include "routes/routes.h"
#include "tls/certificate.h"

namespace zolt {

namespace {

void Say(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

// The certificate pairs of Certs that cannot serve: malformed entries,
// unreadable files, a key that does not belong to its certificate.
std::vector<std::string> BadCertificates(const Configuration& config) {
  std::vector<std::string> out;
  for (const auto& [domain, text] : config.Certs) {
    // Commas count as blanks, so "a.pem,a.key" and "a.pem a.key" both give two parts; a lone
    // "a.pem" gives one and is reported with that count.
    auto parts = platform::Fields(platform::ReplaceAll(text, ",", " "));
    if (parts.size() != 2) {
      out.push_back(fmt::format(
          "Certs entry \"{}\": a certificate file and a key file are needed, {} given", domain,
          parts.size()));
      continue;
    }
    if (auto cert = tls::LoadX509KeyPair(parts[0], parts[1]); !cert) {
      out.push_back(fmt::format("Certs entry \"{}\": {}", domain, cert.error().message()));
    }
  }
  return out;
}

// The order of the tests decides the note: a host named in Certs is shown with that certificate
// even when AutoCert covers it too. Plain addresses get an empty note.
std::string HostNote(const Configuration& config, const std::string& front, const std::string& host) {
  if (!IsTLSAddress(front)) return "";
  if (config.Certs.contains(host)) return " (certificate from Certs)";
  if (config.AutoCert && std::find(config.Routes->domainsSSL.begin(), config.Routes->domainsSSL.end(),
                                   host) != config.Routes->domainsSSL.end()) {
    return " (certificate from AutoCert)";
  }
  return " (no certificate of its own: the first one of Certs is served)";
}

// Routes must not be null here; the caller tests it. A plain ":80" with both options on reads
// "listen :80 (plain HTTP, every request redirected to HTTPS, behind a load balancer: PROXY
// protocol)".
void SayPlan(const Configuration& config, std::FILE* out) {
  for (const auto& [front, backends] : config.Routes->frontAddrs) {
    std::string kind = IsTLSAddress(front) ? "TLS" : "plain HTTP";
    if (!IsTLSAddress(front) && config.AlwaysHTTPS) kind += ", every request redirected to HTTPS";
    if (config.UsesProxyProtocol(front)) kind += ", behind a load balancer: PROXY protocol";
    Say(out, fmt::format("listen {} ({})", front, kind));
    for (const auto& [backend, hosts] : backends) {
      for (const auto& host : hosts) {
        Say(out, fmt::format("    {} -> {}{}", host, backend, HostNote(config, front, host)));
      }
    }
  }
}

}  // namespace

int CheckConfiguration(const std::string& path, std::FILE* out) {
  Configuration config;
  config.checkOnly = true;
  config.path = path.empty() ? kDefaultConfigFile : path;
  // Kept apart from config.path, so that a failed load is reported under the path that was asked
  // for; after a successful load it is read again.
  std::string shown = config.path;
  // The load says its own error and notes on the general channel.
  if (!config.LoadFromFile(config.path)) {
    Say(out, fmt::format("zolt: configuration file {} test failed", shown));
    return 1;
  }
  shown = config.path;
  config.SetIndirectsAndDefaults();

  std::vector<std::string> errors = IgnoredRoutes(config);
  for (auto& e : InvalidBlacklistEntries(config)) errors.push_back(std::move(e));
  for (auto& e : BadCertificates(config)) errors.push_back(std::move(e));
  if (!config.Routes || config.Routes->Len() == 0) {
    errors.push_back("nothing to listen on: Routes is empty or has no valid route");
  }
  for (const auto& w : StartupWarnings(config)) Say(out, "WARN: " + w);
  for (const auto& e : errors) Say(out, "ERR: " + e);
  // The plan is printed even when errors were found, so it can be read beside them.
  if (config.Routes) SayPlan(config, out);
  if (!config.Admin.empty()) Say(out, fmt::format("admin {} (/metrics, /healthz)", config.Admin));
  if (!errors.empty()) {
    Say(out, fmt::format("zolt: configuration file {} test failed", shown));
    return 1;
  }
  Say(out, fmt::format("zolt: configuration file {} test is successful", shown));
  return 0;
}

}  // namespace zolt
