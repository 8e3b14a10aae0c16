// The request check pipeline and its checks. A check returns an error when
// the request must be blocked; findings are reported before that. Checks
// may rewrite the request (query, form body) in place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/configuration.h"
#include "detect/injection_detector.h"
#include "inspect/inspected_request.h"
#include "platform/error.h"
#include "sanitize/form_sanitizer.h"

namespace zolt {

// Hands a finding to the attack report: a vector name, either a detector
// (an attack) or a sanitizer (values that were sanitised), and the name of
// the field it was made in ("" for a text that is no single field: the
// path, the User-Agent, several cookies together).
using Reporter = std::function<void(std::string_view vector, std::shared_ptr<InjectionDetector>,
                                    std::shared_ptr<FormSanitizer>, std::string_view field)>;

struct CheckContext;
using RequestCheck = std::function<platform::Status(const CheckContext&, InspectedRequest&)>;

struct CheckContext {
  std::shared_ptr<const Configuration> config;
  Reporter report;
  // The upload check for multipart bodies. While none is plugged in,
  // uploads are refused rather than forwarded uninspected.
  RequestCheck checkUPLOAD;
  // The exclusions whose host and path cover this request; empty for most
  // requests, and then no finding is looked up in them.
  std::vector<const Exclusion*> exclusions;
  // Writes a note about this request on the suspect channel, the client
  // in front; may be empty (no note).
  std::function<void(std::string_view)> suspect;
};

// A URL-encoded form body larger than this is refused.
inline constexpr size_t kMaxFormBytes = 10 << 20;

platform::Status CheckRequest(const CheckContext& ctx, InspectedRequest& req);
// For DetectOnly: every step of CheckRequest runs, also after one has
// failed, so that each reports what it finds; the result is the first
// failure. What the steps rewrite is for the caller to drop.
platform::Status CheckRequestDetectOnly(const CheckContext& ctx, InspectedRequest& req);

platform::Status checkHEADERS(const CheckContext& ctx, InspectedRequest& req);
// The User-Agent as checkHEADERS scans it: without the semicolon of every
// "; Win", "; CPU" and "; WOW".
std::string UserAgentForScan(std::string_view ua);
platform::Status checkPAYLOAD(const CheckContext& ctx, InspectedRequest& req);
platform::Status checkGET(const CheckContext& ctx, InspectedRequest& req);
platform::Status checkPOST(const CheckContext& ctx, InspectedRequest& req);
platform::Status checkFORM(const CheckContext& ctx, InspectedRequest& req);
platform::Status checkCookies(const CheckContext& ctx, InspectedRequest& req);
// With InspectJSON: the keys and string values of a JSON body (vector "JSON").
platform::Status checkJSON(const CheckContext& ctx, InspectedRequest& req);

}  // namespace zolt
