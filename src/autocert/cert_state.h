// One domain's certificate held by the manager. Its creator holds the
// write lock while it obtains the certificate; everyone else reads it under
// the read lock, so they wait for the creator instead of issuing again. A
// filled entry is never changed in place: renewal replaces the entry.
#pragma once

#include <string>
#include <vector>

#include "autocert/certificate.h"
#include "autocert/ctx_mutex.h"
#include "platform/error.h"

namespace zolt::autocert {

class certState {
 public:
  explicit certState(EVPKeyPtr k) : key(std::move(k)) {}

  platform::Status Lock(const Context& ctx) { return mu_.Lock(ctx); }
  bool TryLock() { return mu_.TryLock(); }
  void Unlock() { mu_.Unlock(); }
  platform::Status RLock(const Context& ctx) { return mu_.RLock(ctx); }
  void RUnlock() { mu_.RUnlock(); }
  CtxRWMutex& RLocker() { return mu_; }

  // Stores the chain (leaf first, validated) and builds the record that
  // handshakes get; only the creator calls it, holding the write lock.
  void fill(std::vector<std::string> der, std::vector<X509Ptr> chain);

  // The TLS certificate record: "missing signer" without a key, "missing
  // certificate" while (or because) no chain was obtained.
  platform::Result<CertificatePtr> tlscert() const;

  bool locked = false;
  EVPKeyPtr key;
  std::vector<std::string> cert;  // DER, leaf first
  X509Ptr leaf;

 private:
  CtxRWMutex mu_;
  CertificatePtr record_;
};

}  // namespace zolt::autocert
