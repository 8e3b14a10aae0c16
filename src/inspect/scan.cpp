#include "inspect/scan.h"

namespace zolt {

platform::Status scanValue(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector) {
  auto detector = NewInjectionDetector(std::move(value));
  if (!detector->IsInjection(includeSimple)) return {};
  ctx.report(vector, detector, nullptr);
  return platform::Fail(detector->String(vector));
}

}  // namespace zolt
