// A server TLS configuration for tests: one fresh P-256 certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/test_certs.h"
#include "tls/cert_table.h"
#include "tls/certificate.h"
#include "tls/tls_config.h"

namespace zolt::testing {

// The configuration serving a self-signed certificate for host; null when
// it could not be made.
inline std::shared_ptr<tls::TLSConfig> OneCertificateConfig(const std::string& host) {
  auto config = tls::TLSConfig::New();
  if (!config) return nullptr;
  auto key = MakeKey();
  auto cert = std::make_shared<tls::Certificate>();
  cert->chain.push_back(MakeCert(key.get(), host, {host}));
  cert->key = std::move(key);
  (*config)->SetTable(
      std::make_shared<const tls::CertTable>(std::vector<tls::CertificatePtr>{std::move(cert)}));
  return *config;
}

}  // namespace zolt::testing
