// Signed ACME requests: the flattened JSON serialization of a JWS (RFC 7515)
// with the account key.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "autocert/ossl.h"
#include "platform/error.h"

namespace zolt::autocert {

// The signature of input in the form JWS wants: r||s for ECDSA P-256,
// PKCS #1 v1.5 for RSA, both over SHA-256.
platform::Result<std::string> JwsSign(EVP_PKEY* key, std::string_view input);

// {"protected":..., "payload":..., "signature":...}: the protected header
// and payload64 (an already base64url-encoded payload, "" for none) signed
// with key, as compact JSON text.
platform::Result<std::string> JwsEncode(EVP_PKEY* key, const boost::json::object& protectedHeader,
                                        const std::string& payload64);

}  // namespace zolt::autocert
