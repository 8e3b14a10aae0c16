#include <algorithm>

#include <fmt/core.h>

#include "inspect/checks.h"
#include "inspect/json_body.h"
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

bool carriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

platform::Status wrapped(platform::Status s, std::string_view context) {
  if (s) return s;
  return platform::Fail(s.error().wrap(context));
}

// The steps of the pipeline in order. With all, every step runs, also
// after one has failed; the result is the first failure either way.
platform::Status runChecks(const CheckContext& ctx, InspectedRequest& req, bool all) {
  const Configuration& config = *ctx.config;
  platform::Status first;
  // Whether the run goes on after a step with result s.
  const auto next = [&first, all](platform::Status s) {
    if (first && !s) first = std::move(s);
    return all || bool(first);
  };
  const auto& methods = config.Methods;
  if (std::find(methods.begin(), methods.end(), req.Method) == methods.end()) {
    ctx.report("METHOD", newDetector("METHOD", req.Method, 50, "bad " + req.Method), nullptr, "");
    if (!next(platform::Fail(fmt::format("Method denied: {}, {}", req.Method, req.RequestURI))))
      return first;
  }
  const int64_t length = static_cast<int64_t>(req.RequestURI.size());
  if (length > config.URLLength) {
    ctx.report(
        "URL",
        newDetector("LENGTH", shortTarget(req.RequestURI), 15, fmt::format("len={}", length)),
        nullptr, "");
    if (!next(platform::Fail(fmt::format("URL too long: {}, {}", length, req.RequestURI))))
      return first;
  }
  if (!next(wrapped(checkHEADERS(ctx, req), "HEADERS check"))) return first;
  if (!next(wrapped(checkPAYLOAD(ctx, req), "PAYLOAD check"))) return first;
  if (!next(wrapped(checkGET(ctx, req), "GET check"))) return first;
  if (!next(wrapped(checkPOST(ctx, req), "POST check"))) return first;
  next(wrapped(checkCookies(ctx, req), "COOKIE check"));
  return first;
}

}  // namespace

platform::Status CheckRequest(const CheckContext& ctx, InspectedRequest& req) {
  return runChecks(ctx, req, false);
}

platform::Status CheckRequestDetectOnly(const CheckContext& ctx, InspectedRequest& req) {
  return runChecks(ctx, req, true);
}

platform::Status checkPAYLOAD(const CheckContext&, InspectedRequest& req) {
  if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") return {};
  // A body of unknown length (chunked) passes.
  if (req.ContentLength > 0) {
    req.refusal = metrics::Refusal::kBodyNotAllowed;
    return platform::Fail(fmt::format("{} method payload should be empty", req.Method));
  }
  return {};
}

platform::Status checkPOST(const CheckContext& ctx, InspectedRequest& req) {
  const std::string type =
      platform::ToLowerASCII(platform::TrimSpace(req.Header.Get("Content-Type")));
  if (type.starts_with("multipart/form-data;")) {
    if (!ctx.checkUPLOAD) {
      req.refusal = metrics::Refusal::kBadUpload;
      return platform::Fail("upload inspection is not available");
    }
    return ctx.checkUPLOAD(ctx, req);
  }
  if (type.starts_with("application/x-www-form-urlencoded")) return checkFORM(ctx, req);
  if (ctx.config->InspectJSON && carriesBody(req.Method) && IsJSONContentType(type))
    return checkJSON(ctx, req);
  return checkPAYLOAD(ctx, req);
}

}  // namespace zolt
