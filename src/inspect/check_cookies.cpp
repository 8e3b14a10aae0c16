#include "inspect/checks.h"
#include "inspect/scan.h"
#include "platform/cookies.h"

namespace zolt {

platform::Status checkCookies(const CheckContext& ctx, InspectedRequest& req) {
  const std::string& csrfField = ctx.config->CSRFField;
  std::vector<platform::Cookie> rejected;
  std::vector<platform::Cookie> cookies;
  // Room for what browsers commonly send, and for all their values joined.
  size_t bytes = 0;
  if (const auto* lines = req.Header.Values("Cookie")) {
    cookies.reserve(8);
    for (const auto& line : *lines) {
      platform::AppendCookies(line, cookies, &rejected);
      bytes += line.size();
    }
  }
  std::string joined;
  joined.reserve(bytes);
  const Configuration& config = *ctx.config;
  // A cookie that an exclusion names is scanned on its own only: in the
  // joined text its exempt samples would be found after all.
  const auto scan = [&](const platform::Cookie& c) -> platform::Status {
    if (ctx.exclusions.empty()) {
      if (auto s = scanField(ctx, c.Value, false, "COOKIE", "COOKIE:" + c.Name); !s) return s;
      joined += c.Value;
      return {};
    }
    const std::string field = "COOKIE:" + c.Name;
    if (auto s = scanField(ctx, c.Value, false, "COOKIE", field); !s) return s;
    if (!NamedByExclusion(ctx, field)) joined += c.Value;
    return {};
  };
  for (const auto& c : cookies) {
    if (c.Name == csrfField || !config.ShouldDetect("COOKIE", c.Name)) continue;
    if (auto s = scan(c); !s) return s;
  }
  // Pairs a strict parser refuses still travel to the backend, which may
  // read them; they are scanned as well.
  for (const auto& c : rejected) {
    if (!config.ShouldDetect("COOKIE", c.Name)) continue;
    if (auto s = scan(c); !s) return s;
  }
  // A sample split over several cookies is found in all of them together.
  return scanValue(ctx, std::move(joined), false, "COOKIE");
}

}  // namespace zolt
