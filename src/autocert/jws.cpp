/*
 * Signs ACME requests as JWS objects in JSON form. JwsEncode encodes the header, joins it to the
 * already encoded payload with a dot and passes that text to JwsSign, which signs its SHA-256
 * digest and brings ECDSA results into the layout JWS expects.
 */
#include "autocert/jws.h"

#include <openssl/ecdsa.h>

#include <boost/json/serialize.hpp>

#include "platform/base64.h"

namespace zolt::autocert {

namespace {

// The 32 big-endian bytes of one ECDSA P-256 signature integer.
std::string fieldBytes(const BIGNUM* bn) {
  std::string out(32, '\0');
  // The padding keeps the boundary between the two integers at byte 32 even when one of them is
  // shorter.
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

}  // namespace

platform::Result<std::string> JwsSign(EVP_PKEY* key, std::string_view input) {
  EVPMDCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  // With a null output, EVP_DigestSign only reports the largest size the signature can take; the
  // second call signs.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return platform::Fail(OsslError("acme: sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return platform::Fail(OsslError("acme: sign"));
  }
  // A DER signature varies in length: for P-256 the reported maximum is 72 bytes, but 70 or 71 are
  // common, so the unused tail is cut off.
  sig.resize(len);
  if (!IsECDSA(key)) return sig;
  // JWS wants the two integers side by side, not OpenSSL's DER sequence.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSASigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!es) return platform::Fail(OsslError("acme: sign"));
  return fieldBytes(ECDSA_SIG_get0_r(es.get())) + fieldBytes(ECDSA_SIG_get0_s(es.get()));
}

platform::Result<std::string> JwsEncode(EVP_PKEY* key, const boost::json::object& protectedHeader,
                                        const std::string& payload64) {
  std::string prot64 = platform::Base64URL(boost::json::serialize(protectedHeader));
  // The signature covers the encoded text, so the very string that is signed also goes into the
  // output. An empty payload64 still leaves the dot at the end.
  auto sig = JwsSign(key, prot64 + "." + payload64);
  if (!sig) return platform::Fail(sig.error());
  return boost::json::serialize(boost::json::object{
      {"protected", prot64}, {"payload", payload64}, {"signature", platform::Base64URL(*sig)}});
}

}  // namespace zolt::autocert
