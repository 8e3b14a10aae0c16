// The certificate entry format of the cache: one private-key PEM block
// ("EC PRIVATE KEY" or "RSA PRIVATE KEY"), then one "CERTIFICATE" block per
// chain element, leaf first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "autocert/certificate.h"
#include "platform/error.h"

namespace zolt::autocert {

platform::Result<std::string> encodeCacheEntry(const Certificate& cert);

// The entry's certificate for domain. An entry that is not such text, or
// whose chain fails validCert at now, is ErrCacheMiss; a key block that
// cannot be parsed is its own error.
platform::Result<CertificatePtr> parseCacheEntry(std::string_view domain, std::string_view data,
                                                 std::chrono::system_clock::time_point now);

}  // namespace zolt::autocert
