/*
 * Wraps a handful of OpenSSL calls so that objects come back in owning handles and failures as
 * platform errors. Failed parsing and key generation go through OsslError, which reads and then
 * empties the thread's error queue, so it has to run before another OpenSSL call disturbs that
 * queue.
 */
#include "autocert/ossl.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

namespace zolt::autocert {

X509Ptr Share(X509* x) {
  // The added reference belongs to the returned handle, so the caller's own stays valid; null
  // gives an empty handle.
  if (x) X509_up_ref(x);
  return X509Ptr(x);
}

EVPKeyPtr Share(EVP_PKEY* k) {
  if (k) EVP_PKEY_up_ref(k);
  return EVPKeyPtr(k);
}

platform::Error OsslError(std::string_view context) {
  unsigned long code = ERR_peek_last_error();
  std::string text(context);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return platform::Error(std::move(text));
}

platform::Result<X509Ptr> ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return platform::Fail(OsslError("x509: malformed certificate"));
  // d2i_X509 moves p past what it parsed, so p - start is the certificate's own length.
  if (static_cast<size_t>(p - start) != der.size()) {
    return platform::Fail("x509: trailing data after certificate");
  }
  return x;
}

std::string CertificateDER(X509* x) {
  // A null buf makes i2d_X509 allocate the output, which is freed below once copied.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

platform::Result<EVPKeyPtr> GenerateECDSAP256() {
  EVPKeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return platform::Fail(OsslError("ecdsa key generation"));
  return k;
}

platform::Result<EVPKeyPtr> GenerateRSA(int bits) {
  EVPKeyPtr k(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!k) return platform::Fail(OsslError("rsa key generation"));
  return k;
}

bool IsRSA(const EVP_PKEY* k) {
  return k && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA;
}
bool IsECDSA(const EVP_PKEY* k) {
  return k && EVP_PKEY_get_base_id(k) == EVP_PKEY_EC;
}

}  // namespace zolt::autocert
