// Configuration text of any shape: the loader must turn it into a record or
// an error, never crash, and the route table built from it must be sane.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/configuration.h"
#include "log/log_manager.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolt::Log().Discard();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolt::Configuration c;
  auto st = c.unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!st) return 0;
  c.setIndirectParams();
  for (const auto& [front, backs] : c.Routes->frontAddrs) {
    if (front.find(':') == std::string::npos) __builtin_trap();
    for (const auto& [back, names] : backs) {
      if (back.find(':') == std::string::npos) __builtin_trap();
      for (const auto& n : names)
        if (n.empty()) __builtin_trap();
    }
  }
  return 0;
}
