// The process's limit on open descriptors.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace zolt::platform {

// Raises the soft limit on open descriptors to the hard limit and returns
// the limit now in force. A proxy holds a descriptor per client connection
// and another per backend connection, so the customary soft limit of 1,024
// runs out with a few hundred clients while the hard limit allows far more.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace zolt::platform
