#include "inspect/scan.h"

namespace zolt {

namespace {

platform::Status reported(const CheckContext& ctx, const std::shared_ptr<InjectionDetector>& d,
                          std::string_view vector) {
  ctx.report(vector, d, nullptr);
  return platform::Fail(d->String(vector));
}

}  // namespace

platform::Status scanValue(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector) {
  return scanField(ctx, std::move(value), includeSimple, vector, "");
}

platform::Status scanField(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector, std::string_view field) {
  auto detector = NewInjectionDetector(std::move(value));
  if (ctx.exclusions.empty()) {
    if (!detector->IsInjection(includeSimple)) return {};
    return reported(ctx, detector, vector);
  }
  std::vector<std::string> ignored;
  for (const Exclusion* e : ctx.exclusions) {
    if (!e->Field.empty() && e->Field != field) continue;
    if (e->Sample.empty()) return {};  // the whole field is exempt
    ignored.push_back(e->Sample);
  }
  if (!detector->IsInjection(includeSimple, ignored)) return {};
  return reported(ctx, detector, vector);
}

bool NamedByExclusion(const CheckContext& ctx, std::string_view field) {
  for (const Exclusion* e : ctx.exclusions) {
    if (e->Field == field) return true;
  }
  return false;
}

}  // namespace zolt
