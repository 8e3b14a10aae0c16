// Randomness from the kernel's cryptographically secure source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolt::platform {

// Fills buf with n secure random bytes; aborts the process if the kernel
// cannot provide them (there is no safe way to go on without randomness).
void SecureRandomBytes(void* buf, size_t n);

// A uniformly distributed non-negative 63-bit number.
int64_t SecureRandomInt63();

// A text of exactly n ASCII letters (a-z, A-Z); empty for n <= 0. Used for
// secrets, so every letter comes from the secure source.
std::string RandStringBytesMaskImprSrc(int64_t n);

}  // namespace zolt::platform
