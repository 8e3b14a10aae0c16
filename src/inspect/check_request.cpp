#include <algorithm>

#include <fmt/core.h>

#include "inspect/checks.h"
#include "platform/strings.h"

namespace zolt {

namespace {

// The first 15 and the last 20 bytes of a long request target; a target
// shorter than either part contributes what it has.
std::string shortTarget(const std::string& target) {
  const size_t head = std::min<size_t>(15, target.size());
  const size_t tail = std::min<size_t>(20, target.size());
  return target.substr(0, head) + ".. .." + target.substr(target.size() - tail);
}

platform::Status wrapped(platform::Status s, std::string_view context) {
  if (s) return s;
  return platform::Fail(s.error().wrap(context));
}

}  // namespace

platform::Status CheckRequest(const CheckContext& ctx, InspectedRequest& req) {
  const Configuration& config = *ctx.config;
  const auto& methods = config.Methods;
  if (std::find(methods.begin(), methods.end(), req.Method) == methods.end()) {
    ctx.report("METHOD", newDetector("METHOD", req.Method, 50, "bad " + req.Method), nullptr);
    return platform::Fail(fmt::format("Method denied: {}, {}", req.Method, req.RequestURI));
  }
  const int64_t length = static_cast<int64_t>(req.RequestURI.size());
  if (length > config.URLLength) {
    ctx.report(
        "URL",
        newDetector("LENGTH", shortTarget(req.RequestURI), 15, fmt::format("len={}", length)),
        nullptr);
    return platform::Fail(fmt::format("URL too long: {}, {}", length, req.RequestURI));
  }
  if (auto s = wrapped(checkHEADERS(ctx, req), "HEADERS check"); !s) return s;
  if (auto s = wrapped(checkPAYLOAD(ctx, req), "PAYLOAD check"); !s) return s;
  if (auto s = wrapped(checkGET(ctx, req), "GET check"); !s) return s;
  if (auto s = wrapped(checkPOST(ctx, req), "POST check"); !s) return s;
  return wrapped(checkCookies(ctx, req), "COOKIE check");
}

platform::Status checkPAYLOAD(const CheckContext&, InspectedRequest& req) {
  if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") return {};
  // A body of unknown length (chunked) passes.
  if (req.ContentLength > 0)
    return platform::Fail(fmt::format("{} method payload should be empty", req.Method));
  return {};
}

platform::Status checkPOST(const CheckContext& ctx, InspectedRequest& req) {
  const std::string type =
      platform::ToLowerASCII(platform::TrimSpace(req.Header.Get("Content-Type")));
  if (type.starts_with("multipart/form-data;")) {
    if (!ctx.checkUPLOAD) return platform::Fail("upload inspection is not available");
    return ctx.checkUPLOAD(ctx, req);
  }
  if (type.starts_with("application/x-www-form-urlencoded")) return checkFORM(ctx, req);
  return checkPAYLOAD(ctx, req);
}

}  // namespace zolt
