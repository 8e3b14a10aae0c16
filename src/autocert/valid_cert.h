// The checks every stored or issued certificate passes before it is used
// or kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "autocert/ossl.h"
#include "platform/error.h"

namespace zolt::autocert {

// The chain parsed (leaf first) when its leaf is within its validity at
// now, valid for domain by the X.509 host-name rules, and holds the public
// half of key.
platform::Result<std::vector<X509Ptr>> validCert(std::string_view domain,
                                                 const std::vector<std::string>& der, EVP_PKEY* key,
                                                 std::chrono::system_clock::time_point now);

// An X.509 time as seconds since the Unix epoch.
platform::Result<int64_t> Asn1TimeToUnix(const ASN1_TIME* t);

}  // namespace zolt::autocert
