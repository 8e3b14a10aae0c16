/*
 * Turns RSA and ECDSA private keys from DER into OpenSSL objects and back, and builds certificate
 * requests signed with them. Parsing probes one DER structure after another through decodeKey,
 * while the two PEM writers check the key type, share encodeKey and append to the caller's string.
 * certRequest fills in subject, public key and alternative names before it signs. No state is kept
 * between calls, and failures come back as results.
 */
#include "autocert/keys.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "autocert/pem.h"

namespace zolt::autocert {

namespace {

using DecoderCtxPtr =
    std::unique_ptr<OSSL_DECODER_CTX, OpenSSLDeleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, OpenSSLDeleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// A private key in exactly one DER structure; null when der is not that
// structure in full.
EVPKeyPtr decodeKey(std::string_view der, const char* structure, const char* keyType) {
  // The decoder context holds the address of raw and stores the key there when decoding succeeds.
  // Wrapping it right after the call means a key that is rejected below for leftover bytes is
  // still freed.
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType,
                                                   EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) {
    ERR_clear_error();
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  EVPKeyPtr key(raw);
  // A failed attempt is normal while parsePrivateKey probes formats. Its errors must leave the
  // thread's queue, or a later OpenSSL call could report them as its own.
  ERR_clear_error();
  // The decoder lowers left by what it consumed, so a valid key followed by one stray newline ends
  // with left at 1 and is refused.
  if (!ok || left != 0) return nullptr;
  return key;
}

// The "type-specific" structure means PKCS #1 for RSA and SEC 1 for ECDSA, so callers check the
// key type first to make the PEM label match.
platform::Result<std::string> encodeKey(EVP_PKEY* key, const char* context) {
  EncoderCtxPtr ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* buf = nullptr;
  size_t len = 0;
  if (!ectx || !OSSL_ENCODER_to_data(ectx.get(), &buf, &len)) {
    return platform::Fail(OsslError(context));
  }
  std::string der(reinterpret_cast<char*>(buf), len);
  OPENSSL_free(buf);
  return der;
}

}  // namespace

bool canSign(const EVP_PKEY* key) {
  return IsRSA(key) || IsECDSA(key);
}

platform::Result<EVPKeyPtr> parsePrivateKey(std::string_view der) {
  if (EVPKeyPtr k = decodeKey(der, "type-specific", "RSA")) return k;
  // With a null key type the decoder accepts whatever algorithm the wrapper names, hence the check
  // inside. A well-formed Ed25519 key, for example, stops here with its own message instead of a
  // general parse failure.
  if (EVPKeyPtr k = decodeKey(der, "PrivateKeyInfo", nullptr)) {
    if (IsRSA(k.get()) || IsECDSA(k.get())) return k;
    return platform::Fail("acme/autocert: unknown private key type in PKCS#8 wrapping");
  }
  if (EVPKeyPtr k = decodeKey(der, "type-specific", "EC")) return k;
  return platform::Fail("acme/autocert: failed to parse private key");
}

platform::Status encodeECDSAKey(std::string& out, EVP_PKEY* key) {
  if (!IsECDSA(key)) return platform::Fail("acme/autocert: not an ECDSA key");
  auto der = encodeKey(key, "x509: marshal EC private key");
  if (!der) return platform::Fail(der.error());
  // out is touched only once encoding has succeeded, so a failure leaves the caller's earlier PEM
  // blocks as they were.
  out += PemEncode("EC PRIVATE KEY", *der);
  return {};
}

platform::Status encodeRSAKey(std::string& out, EVP_PKEY* key) {
  if (!IsRSA(key)) return platform::Fail("acme/autocert: not an RSA key");
  auto der = encodeKey(key, "x509: marshal RSA private key");
  if (!der) return platform::Fail(der.error());
  out += PemEncode("RSA PRIVATE KEY", *der);
  return {};
}

platform::Result<std::string> certRequest(EVP_PKEY* key, const std::string& cn,
                                          const std::vector<std::string>& ext) {
  if (!IsRSA(key) && !IsECDSA(key)) {
    return platform::Fail("x509: only RSA and ECDSA keys supported");
  }
  X509ReqPtr req(X509_REQ_new());
  // Version numbers are encoded from zero: 0 stands for version 1 of the request format.
  if (!req || !X509_REQ_set_version(req.get(), 0)) return platform::Fail(OsslError("x509: csr"));
  // The common name holds at most 64 characters; a longer name travels in
  // the subject-alternative names alone, which is what the CA reads.
  if (cn.size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0)) {
      return platform::Fail(OsslError("x509: csr subject"));
    }
  }
  if (!X509_REQ_set_pubkey(req.get(), key)) return platform::Fail(OsslError("x509: csr key"));

  // For cn "a.example" and ext {"a.example", "b.example"} this gives two names, since an extra
  // equal to cn is skipped.
  std::vector<std::string> names{cn};
  for (const auto& n : ext) {
    if (n != cn) names.push_back(n);
  }
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  bool ok = gens != nullptr;
  for (const auto& n : names) {
    if (!ok) break;
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    ok = s && g && ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    if (ok) {
      // Ownership moves step by step: g takes s here, and gens takes g once the push succeeds.
      // Each pointer is nulled as it is handed over, so the two frees below release only what is
      // still unowned.
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      s = nullptr;
      ok = sk_GENERAL_NAME_push(gens, g) > 0;
      if (ok) g = nullptr;
    }
    ASN1_IA5STRING_free(s);
    GENERAL_NAME_free(g);
  }
  X509_EXTENSION* san = ok ? X509V3_EXT_i2d(NID_subject_alt_name, 0, gens) : nullptr;
  GENERAL_NAMES_free(gens);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  ok = san && exts && sk_X509_EXTENSION_push(exts, san) > 0;
  // exts now owns san and frees it in pop_free; keeping the pointer would free it twice.
  if (ok) san = nullptr;
  ok = ok && X509_REQ_add_extensions(req.get(), exts);
  X509_EXTENSION_free(san);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return platform::Fail(OsslError("x509: csr subject alternative names"));

  // Signing comes last because the signature covers the subject, key and extensions set above.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return platform::Fail(OsslError("x509: csr signature"));
  }
  unsigned char* buf = nullptr;
  int n = i2d_X509_REQ(req.get(), &buf);
  if (n <= 0) return platform::Fail(OsslError("x509: csr encoding"));
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

}  // namespace zolt::autocert
