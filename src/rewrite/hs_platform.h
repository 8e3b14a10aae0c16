// The processor that the literal scans of response bodies are compiled for.
#pragma once

#include <hs.h>

namespace zolt {

// This processor without AVX-512: on many Xeons, AVX-512 code lowers the
// clock of the core that runs it for a while after, which slows every
// other step of the requests served there (on such a machine, a benign GET
// with a 100-byte page took about a tenth more CPU time with the AVX-512
// scan than with the AVX2 one). The AVX2 forms of the scans are nearly as
// fast. Null, the default, when the processor cannot be read.
inline const hs_platform_info_t* LiteralScanPlatform() {
  static const hs_platform_info_t* platform = [] {
    static hs_platform_info_t info{};
    if (hs_populate_platform(&info) != HS_SUCCESS) return static_cast<hs_platform_info_t*>(nullptr);
    info.cpu_features &=
        ~static_cast<unsigned long long>(HS_CPU_FEATURES_AVX512 | HS_CPU_FEATURES_AVX512VBMI);
    return &info;
  }();
  return platform;
}

}  // namespace zolt
