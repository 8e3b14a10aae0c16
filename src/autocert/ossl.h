// The few conversions the certificate manager needs on top of OpenSSL's
// objects, whose owning handles it takes from the platform layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/error.h"
#include "platform/openssl_ptr.h"

namespace zolt::autocert {

using platform::BignumPtr;
using platform::BIOPtr;
using platform::ECDSASigPtr;
using platform::EVPKeyPtr;
using platform::EVPMDCtxPtr;
using platform::OpenSSLDeleter;
using platform::SSLCtxPtr;
using platform::SSLPtr;
using platform::X509Ptr;
using platform::X509ReqPtr;

// A second owning handle on the same reference-counted object.
X509Ptr Share(X509* x);
EVPKeyPtr Share(EVP_PKEY* k);

// The text of OpenSSL's most recent error on this thread, after context,
// and an empty error queue afterwards (a stale entry would otherwise be
// blamed on the next, unrelated call).
platform::Error OsslError(std::string_view context);

// One DER certificate; fails on trailing bytes.
platform::Result<X509Ptr> ParseCertificateDER(std::string_view der);
std::string CertificateDER(X509* x);

// Fresh keys from the system's cryptographic random source.
platform::Result<EVPKeyPtr> GenerateECDSAP256();
platform::Result<EVPKeyPtr> GenerateRSA(int bits);

bool IsRSA(const EVP_PKEY* k);
bool IsECDSA(const EVP_PKEY* k);

}  // namespace zolt::autocert
