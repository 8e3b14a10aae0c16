// A certificate as a TLS listener presents it: the chain (leaf first) and
// the leaf's private key. Immutable once built and shared by reference.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/openssl_ptr.h"

namespace zolt::tls {

struct Certificate {
  std::vector<platform::X509Ptr> chain;  // leaf first
  platform::EVPKeyPtr key;

  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// Builds a certificate from PEM texts: every "CERTIFICATE" block of certPEM
// in order, and the first private-key block of keyPEM (PKCS #1, PKCS #8 or
// SEC 1), which must belong to the leaf.
platform::Result<CertificatePtr> X509KeyPair(const std::string& certPEM, const std::string& keyPEM);

// The same from two files.
platform::Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile,
                                                 const std::string& keyFile);

// The leaf's subject common name (empty when it has none) and DNS names.
std::string LeafCommonName(const Certificate& c);
std::vector<std::string> LeafDNSNames(const Certificate& c);

}  // namespace zolt::tls
