// The certificates that ACME connections trust by default.
#pragma once

#include <vector>

#include "autocert/ossl.h"

namespace zolt {

// ISRG Root X1 and Let's Encrypt Authority X3, parsed.
std::vector<autocert::X509Ptr> PinnedACMEPool();

}  // namespace zolt
