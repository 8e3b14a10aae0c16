// Owning handles for OpenSSL objects and the few conversions the
// certificate manager needs on top of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/error.h"

namespace zolt::autocert {

template <typename T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OsslDeleter<X509_REQ, X509_REQ_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;

// A second owning handle on the same reference-counted object.
X509Ptr Share(X509* x);
EvpPkeyPtr Share(EVP_PKEY* k);

// The text of OpenSSL's most recent error on this thread, after context,
// and an empty error queue afterwards (a stale entry would otherwise be
// blamed on the next, unrelated call).
platform::Error OsslError(std::string_view context);

// One DER certificate; fails on trailing bytes.
platform::Result<X509Ptr> ParseCertificateDER(std::string_view der);
std::string CertificateDER(X509* x);

// Fresh keys from the system's cryptographic random source.
platform::Result<EvpPkeyPtr> GenerateECDSAP256();
platform::Result<EvpPkeyPtr> GenerateRSA(int bits);

bool IsRSA(const EVP_PKEY* k);
bool IsECDSA(const EVP_PKEY* k);

}  // namespace zolt::autocert
