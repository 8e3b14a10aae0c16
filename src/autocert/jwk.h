// The account key in the forms the ACME protocol shows it in: the public
// key as a JWK (RFC 7517) and its thumbprint (RFC 7638), which a challenge's
// key authorization carries.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "autocert/ossl.h"
#include "platform/error.h"

namespace zolt::autocert {

// The public key as a JWK with its members in the canonical order (which
// the thumbprint relies on), and in *alg the key's JWS algorithm: ES256 for
// a P-256 key, RS256 for RSA. Other keys are an error.
platform::Result<boost::json::object> JwkOf(EVP_PKEY* key, std::string* alg = nullptr);

// The base64url SHA-256 digest of the canonical JWK.
platform::Result<std::string> JwkThumbprint(EVP_PKEY* key);

// The SHA-256 digest of data.
std::string Sha256(std::string_view data);

}  // namespace zolt::autocert
