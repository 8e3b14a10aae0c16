// Keys and certificates made on the fly for tests.
#pragma once

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "platform/openssl_ptr.h"

namespace zolt::testing {

inline platform::EVPKeyPtr MakeKey(bool rsa = false) {
  return platform::EVPKeyPtr(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
}

// A certificate for key, with the given common name and DNS names, signed by
// signer (self-signed when signer is null), valid from notBefore to notAfter
// seconds relative to now.
inline platform::X509Ptr MakeCert(EVP_PKEY* key, const std::string& cn,
                                  const std::vector<std::string>& dns, EVP_PKEY* signerKey = nullptr,
                                  X509* signer = nullptr, long notBefore = -3600,
                                  long notAfter = 86400, bool isCA = false) {
  platform::X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), notAfter);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), signer ? X509_get_subject_name(signer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer ? signer : x.get(), x.get(), nullptr, nullptr, 0);
  if (!dns.empty()) {
    std::string san;
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (isCA) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x.get(), signerKey ? signerKey : key, EVP_sha256());
  return x;
}

inline std::string CertPEM(X509* x) {
  platform::BIOPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// PKCS #8 unless traditional is set (then PKCS #1 for RSA, SEC 1 for EC).
inline std::string KeyPEM(EVP_PKEY* key, bool traditional = false) {
  platform::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace zolt::testing
