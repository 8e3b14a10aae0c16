#include <fmt/core.h>

#include "inspect/checks.h"
#include "inspect/json_body.h"
#include "inspect/scan.h"

namespace zolt {

platform::Status checkJSON(const CheckContext& ctx, InspectedRequest& req) {
  if (req.ContentLength == 0 || !req.Body) return {};
  auto body = req.Body->ReadAtMost(kMaxFormBytes);
  if (!body) {
    req.refusal = metrics::Refusal::kBadForm;
    return platform::Fail(body.error().wrap("JSON body"));
  }
  // Refused like an oversized form: not reported, blocked.
  if (body->size() > kMaxFormBytes) {
    req.refusal = metrics::Refusal::kFormTooLarge;
    return platform::Fail(fmt::format("JSON body larger than {} bytes", kMaxFormBytes));
  }
  // The body is left in place: when it passes, it goes on as it came,
  // framing included.
  const JSONBody doc = ReadJSONBody(*body);

  if (doc.outcome == JSONBody::kTooDeep) {
    // What the backend's parser reads below the limit was never scanned:
    // refused rather than let through unseen.
    ctx.report("JSON",
               newDetector("DEPTH", fmt::format("nesting deeper than {}", kMaxJSONDepth), 20,
                           fmt::format("depth>{}", kMaxJSONDepth)),
               nullptr, "");
    return platform::Fail(fmt::format("JSON body nested deeper than {}", kMaxJSONDepth));
  }
  if (doc.outcome == JSONBody::kInvalid) {
    // Not JSON to any parser that agrees with this one: the backend will
    // refuse it, so it goes on unchanged, with a note.
    if (ctx.suspect) ctx.suspect("JSON body is not valid JSON (" + doc.error + "), passed unscanned");
    return {};
  }
  for (const auto& t : doc.texts) {
    const std::string field = "JSON:" + t.path;
    if (auto s = scanField(ctx, t.text, false, "JSON", field); !s) return s;
  }
  return {};
}

}  // namespace zolt
