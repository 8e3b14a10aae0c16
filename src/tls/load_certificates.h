// Loading of the certificate pairs named under "Certs" into the shared TLS
// configuration.
#pragma once

#include <vector>

#include "config/configuration.h"
#include "tls/tls_config.h"

namespace zolt::tls {

// Loads every pair of config.Certs, in the order the file lists them (so the
// first pair that loads is the fallback certificate), logs each malformed
// entry or failed pair, records the domains that loaded in the
// configuration's localCertDomains, and replaces the table of tls with the
// loaded certificates. Returns them.
std::vector<CertificatePtr> LoadCertificates(const Configuration& config, TLSConfig& tls);

}  // namespace zolt::tls
