// The certificate record handed to the TLS facility: the chain, leaf
// first, as DER and parsed, with its private key. Records are immutable
// once built and shared by reference.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "autocert/ossl.h"

namespace zolt::autocert {

struct Certificate {
  std::vector<std::string> der;  // leaf first
  std::vector<X509Ptr> chain;    // der, parsed; chain[0] is the leaf
  EVPKeyPtr key;

  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

using CertificatePtr = std::shared_ptr<const Certificate>;

}  // namespace zolt::autocert
