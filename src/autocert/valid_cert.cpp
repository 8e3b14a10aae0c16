/*
 * Decides whether a certificate chain may serve a domain with a given private key. validCert
 * parses the DER bytes, then checks the leaf's validity period, its host names and its public key,
 * in that order, and the first check that fails supplies the error. Only the leaf is examined; the
 * rest of the chain is parsed and returned, but no signature or issuer is verified here. Failed
 * OpenSSL calls clear the thread's error queue, so that stale entries do not confuse later calls.
 */
#include "autocert/valid_cert.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <ctime>

#include "platform/strings.h"
#include "platform/x509_names.h"

namespace zolt::autocert {

namespace {

// Parses the joined DER bytes as consecutive certificates; empty when any
// of them is malformed.
std::vector<X509Ptr> parseCertificates(const std::vector<std::string>& der) {
  // Joining first means that the boundaries of the list entries do not matter: one entry may hold
  // several certificates.
  std::string joined;
  for (const auto& d : der) joined += d;
  std::vector<X509Ptr> out;
  const auto* p = reinterpret_cast<const unsigned char*>(joined.data());
  const unsigned char* end = p + joined.size();
  while (p < end) {
    // d2i_X509 moves p past the certificate it has read, which is what advances the loop.
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(end - p)));
    if (!x) {
      ERR_clear_error();
      return {};
    }
    out.push_back(std::move(x));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return platform::ToLowerASCII(a) == platform::ToLowerASCII(b);
}

// One name of a certificate against the host: labels compared without
// regard to case, a "*" leftmost label standing for exactly one label.
bool matchHostname(std::string_view pattern, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
  if (pattern.empty() || host.empty()) return false;
  std::vector<std::string> p = platform::Split(pattern, ".");
  std::vector<std::string> h = platform::Split(host, ".");
  // "*.example.com" matches "a.example.com", but neither "example.com" (two labels against three)
  // nor "a.b.example.com" (four). A star inside a longer label, as in "f*.example.com", is
  // compared as plain text.
  if (p.size() != h.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i == 0 && p[i] == "*") continue;
    if (!equalFold(p[i], h[i])) return false;
  }
  return true;
}

// The subject-alternative DNS names, or the common name only when the leaf
// has no subject-alternative-name extension at all.
platform::Status verifyHostname(X509* leaf, std::string_view host) {
  // A leaf that has the extension but no DNS name in it yields an empty list and is refused; its
  // common name is not consulted.
  bool hasSAN = X509_get_ext_by_NID(leaf, NID_subject_alt_name, -1) >= 0;
  std::vector<std::string> names;
  if (hasSAN) {
    names = platform::CertDNSNames(leaf);
  } else if (std::string cn = platform::CertCommonName(leaf); !cn.empty()) {
    names.push_back(cn);
  }
  for (const auto& n : names) {
    if (matchHostname(n, host)) return {};
  }
  if (names.empty()) {
    return platform::Fail("x509: certificate is not valid for any names, but wanted to match " +
                          std::string(host));
  }
  return platform::Fail("x509: certificate is valid for " + platform::Join(names, ", ") + ", not " +
                        std::string(host));
}

BignumPtr bnParam(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  // OpenSSL allocates the number because bn starts out null; the returned BignumPtr then owns it.
  if (!EVP_PKEY_get_bn_param(k, name, &bn)) {
    ERR_clear_error();
    return nullptr;
  }
  return BignumPtr(bn);
}

// A parameter missing on either side counts as a difference, so two keys that both lack it do not
// match.
bool sameParam(const EVP_PKEY* a, const EVP_PKEY* b, const char* name) {
  BignumPtr x = bnParam(a, name);
  BignumPtr y = bnParam(b, name);
  return x && y && BN_cmp(x.get(), y.get()) == 0;
}

}  // namespace

platform::Result<int64_t> Asn1TimeToUnix(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check is needed because ASN1_TIME_to_tm takes a null time to mean the current time.
  if (!t || !ASN1_TIME_to_tm(t, &tm)) {
    ERR_clear_error();
    return platform::Fail("x509: malformed validity time");
  }
  // The fields are in UTC, hence timegm; mktime would shift the result by the local time zone.
  return static_cast<int64_t>(timegm(&tm));
}

platform::Result<std::vector<X509Ptr>> validCert(std::string_view domain,
                                                 const std::vector<std::string>& der, EVP_PKEY* key,
                                                 std::chrono::system_clock::time_point now) {
  std::vector<X509Ptr> chain = parseCertificates(der);
  if (chain.empty()) return platform::Fail("acme/autocert: no public key found");
  X509* leaf = chain.front().get();

  auto notBefore = Asn1TimeToUnix(X509_get0_notBefore(leaf));
  auto notAfter = Asn1TimeToUnix(X509_get0_notAfter(leaf));
  if (!notBefore) return platform::Fail(notBefore.error());
  if (!notAfter) return platform::Fail(notAfter.error());
  // Kept as fractional seconds: with an end of validity at second 100, a now of 100.0 still passes
  // and 100.5 is expired. Both limits themselves count as valid.
  auto nowSecs = std::chrono::duration_cast<std::chrono::duration<double>>(now.time_since_epoch());
  if (nowSecs.count() < static_cast<double>(*notBefore)) {
    return platform::Fail("acme/autocert: certificate is not valid yet");
  }
  if (nowSecs.count() > static_cast<double>(*notAfter)) {
    return platform::Fail("acme/autocert: expired certificate");
  }

  if (auto st = verifyHostname(leaf, domain); !st) return platform::Fail(st.error());

  const EVP_PKEY* pub = X509_get0_pubkey(leaf);
  ERR_clear_error();
  if (IsRSA(pub)) {
    if (!IsRSA(key)) {
      return platform::Fail("acme/autocert: private key type does not match public key type");
    }
    // For RSA the modulus ties the two halves together; for ECDSA below it is both coordinates of
    // the public point.
    if (!sameParam(pub, key, OSSL_PKEY_PARAM_RSA_N)) {
      return platform::Fail("acme/autocert: private key does not match public key");
    }
  } else if (IsECDSA(pub)) {
    if (!IsECDSA(key)) {
      return platform::Fail("acme/autocert: private key type does not match public key type");
    }
    if (!sameParam(pub, key, OSSL_PKEY_PARAM_EC_PUB_X) ||
        !sameParam(pub, key, OSSL_PKEY_PARAM_EC_PUB_Y)) {
      return platform::Fail("acme/autocert: private key does not match public key");
    }
  } else {
    return platform::Fail("acme/autocert: unknown public key algorithm");
  }
  return chain;
}

}  // namespace zolt::autocert
