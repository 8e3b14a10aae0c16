#include "autocert/cache_entry.h"

#include "autocert/cache.h"
#include "autocert/keys.h"
#include "autocert/pem.h"
#include "autocert/valid_cert.h"

namespace zolt::autocert {

platform::Result<std::string> encodeCacheEntry(const Certificate& cert) {
  std::string buf;
  if (IsRSA(cert.key.get())) {
    if (auto st = encodeRSAKey(buf, cert.key.get()); !st) return platform::Fail(st.error());
  } else if (IsECDSA(cert.key.get())) {
    if (auto st = encodeECDSAKey(buf, cert.key.get()); !st) return platform::Fail(st.error());
  } else {
    return platform::Fail("acme/autocert: unknown private key type");
  }
  for (const auto& der : cert.der) buf += PemEncode("CERTIFICATE", der);
  return buf;
}

platform::Result<CertificatePtr> parseCacheEntry(std::string_view domain, std::string_view data,
                                                 std::chrono::system_clock::time_point now) {
  std::string_view rest;
  auto priv = PemDecode(data, &rest);
  if (!priv || priv->type.find("PRIVATE") == std::string::npos) {
    return platform::Fail(ErrCacheMiss());
  }
  // A key that cannot be parsed is an error of its own, not a miss: a new
  // certificate must not silently replace what the operator has to repair.
  auto key = parsePrivateKey(priv->bytes);
  if (!key) return platform::Fail(key.error());

  std::vector<std::string> der;
  while (!rest.empty()) {
    std::string_view next;
    auto block = PemDecode(rest, &next);
    if (!block) break;
    der.push_back(std::move(block->bytes));
    rest = next;
  }
  if (!rest.empty()) return platform::Fail(ErrCacheMiss());

  // Expired, not yet valid, foreign or damaged: as if nothing were stored.
  auto chain = validCert(domain, der, key->get(), now);
  if (!chain) return platform::Fail(ErrCacheMiss());
  auto c = std::make_shared<Certificate>();
  c->der = std::move(der);
  c->chain = std::move(*chain);
  c->key = std::move(*key);
  return CertificatePtr(std::move(c));
}

}  // namespace zolt::autocert
