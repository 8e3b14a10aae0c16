/*
 * Turns the public half of an account key into a JWK and a thumbprint. JwkOf reads the key's
 * numbers from OpenSSL and encodes them in base64url; JwkThumbprint serializes that object as it
 * stands and hashes the text, so adding, renaming or reordering a member would change the
 * thumbprint.
 */
#include "autocert/jwk.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <boost/json/serialize.hpp>

#include "platform/base64.h"

namespace zolt::autocert {

namespace {

using platform::Base64URL;

// The big-endian bytes of bn, left-padded with zeros to pad bytes when pad
// is positive.
std::string bnBytes(const BIGNUM* bn, int pad) {
  // With pad 0 the number sets the length: 65537 becomes the three bytes 01 00 01. With pad 32 a
  // 31-byte coordinate gets one leading zero byte.
  std::string out(pad > 0 ? static_cast<size_t>(pad) : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  if (pad > 0) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
  } else {
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

platform::Result<std::string> bnParam(EVP_PKEY* key, const char* name, int pad) {
  // Starting from null makes OpenSSL allocate the number; bn then owns it and frees it on both
  // returns below.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return platform::Fail(OsslError("acme: jwk"));
  BignumPtr bn(raw);
  // bnBytes ignores the result of BN_bn2binpad, so a number too long for pad has to be caught
  // here.
  if (pad > 0 && BN_num_bytes(bn.get()) > pad) return platform::Fail("acme: jwk: value too long");
  return bnBytes(bn.get(), pad);
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The result is 32 raw bytes, not hex, and may contain zero bytes, hence the explicit length.
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

platform::Result<boost::json::object> JwkOf(EVP_PKEY* key, std::string* alg) {
  if (!key) return platform::Fail("acme: no account key");
  if (IsECDSA(key)) {
    if (EVP_PKEY_get_bits(key) != 256) return platform::Fail("acme: account key curve not P-256");
    auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (!x) return platform::Fail(x.error());
    if (!y) return platform::Fail(y.error());
    // Written only after both coordinates were read, so a failed call leaves *alg untouched.
    if (alg) *alg = "ES256";
    return boost::json::object{
        {"crv", "P-256"}, {"kty", "EC"}, {"x", Base64URL(*x)}, {"y", Base64URL(*y)}};
  }
  if (IsRSA(key)) {
    // Unlike the fixed-width curve coordinates, the RSA numbers are encoded without leading zeros,
    // so pad is 0.
    auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!n) return platform::Fail(n.error());
    if (!e) return platform::Fail(e.error());
    if (alg) *alg = "RS256";
    return boost::json::object{{"e", Base64URL(*e)}, {"kty", "RSA"}, {"n", Base64URL(*n)}};
  }
  return platform::Fail("acme: unsupported account key type");
}

platform::Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  auto jwk = JwkOf(key);
  if (!jwk) return platform::Fail(jwk.error());
  return Base64URL(Sha256(boost::json::serialize(*jwk)));
}

}  // namespace zolt::autocert
