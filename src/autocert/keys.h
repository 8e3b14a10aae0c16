// Private keys and signing requests in the forms the certificate cache and
// the ACME certificate authority expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "autocert/ossl.h"
#include "platform/error.h"

namespace zolt::autocert {

// A private key from DER: PKCS #1 (RSA), then PKCS #8 holding RSA or ECDSA,
// then SEC 1 (ECDSA). The whole input must be the key.
platform::Result<EVPKeyPtr> parsePrivateKey(std::string_view der);

// Whether the manager can sign with key (RSA or ECDSA).
bool canSign(const EVP_PKEY* key);

// Appends one "EC PRIVATE KEY" PEM block (SEC 1 DER) to out.
platform::Status encodeECDSAKey(std::string& out, EVP_PKEY* key);
// Appends one "RSA PRIVATE KEY" PEM block (PKCS #1 DER) to out.
platform::Status encodeRSAKey(std::string& out, EVP_PKEY* key);

// A DER certificate signing request for cn and the extra names, signed
// with key using SHA-256. Every name, cn first, is also a DNS
// subject-alternative name: certificate authorities match the request's
// names against the order by those, not by the common name.
platform::Result<std::string> certRequest(EVP_PKEY* key, const std::string& cn,
                                          const std::vector<std::string>& ext = {});

}  // namespace zolt::autocert
