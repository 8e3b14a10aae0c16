/*
 * Builds a new certificate table from the configured file pairs and publishes it together with the
 * list of domains that loaded. A bad entry is logged and skipped, but the table is replaced even
 * when nothing loads.
 */
#include "tls/load_certificates.h"

#include <algorithm>

#include "log/log_manager.h"
#include "platform/strings.h"

namespace zolt::tls {

std::vector<CertificatePtr> LoadCertificates(const Configuration& config, TLSConfig& tls) {
  std::vector<CertificatePtr> loaded;
  std::vector<std::string> domains;
  config.certs->setLocalCertDomains({});
  for (const auto& [domain, text] : config.Certs) {
    // Comma and space both separate, so "c.pem,k.pem" and "c.pem k.pem" give the same two parts.
    auto parts = platform::Fields(platform::ReplaceAll(text, ",", " "));
    if (parts.size() != 2) {
      Log().Printf("ERR: {} certificates found. Must be pair.", parts.size());
      continue;
    }
    auto cert = LoadX509KeyPair(parts[0], parts[1]);
    if (!cert) {
      Log().Printf("Loading Key Pair Failed: {}", cert.error().message());
      continue;
    }
    loaded.push_back(*cert);
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(domain);
  }
  config.certs->setLocalCertDomains(domains);
  tls.SetTable(std::make_shared<const CertTable>(loaded));
  return loaded;
}

}  // namespace zolt::tls
