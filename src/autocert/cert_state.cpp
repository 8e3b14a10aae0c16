/*
 * Turns an obtained chain and the entry's key into one shared record, which tlscert hands out
 * until the entry is replaced.
 */
#include "autocert/cert_state.h"

namespace zolt::autocert {

void certState::fill(std::vector<std::string> der, std::vector<X509Ptr> chain) {
  auto record = std::make_shared<Certificate>();
  // Copied, not moved: der is still needed to fill cert below.
  record->der = der;
  for (const auto& x : chain) record->chain.push_back(Share(x.get()));
  record->key = Share(key.get());
  leaf = chain.empty() ? nullptr : Share(chain.front().get());
  cert = std::move(der);
  record_ = std::move(record);
}

platform::Result<CertificatePtr> certState::tlscert() const {
  if (!key) return platform::Fail("acme/autocert: missing signer");
  if (cert.empty() || !record_) return platform::Fail("acme/autocert: missing certificate");
  return record_;
}

}  // namespace zolt::autocert
