#include <fmt/core.h>

#include "inspect/checks.h"
#include "inspect/scan.h"
#include "log/log_manager.h"
#include "platform/strings.h"
#include "platform/url_values.h"

namespace zolt {

namespace {

// The body form and the URL's query, as a form parser reads them: the body
// only for methods that carry a form, at most kMaxFormBytes of it. The
// first failure of either fails the whole.
platform::Result<platform::URLValues> parseForm(InspectedRequest& req) {
  std::optional<platform::Error> err;
  platform::URLValues form;
  const bool bodyMethod = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (bodyMethod && req.Body) {
    auto body = req.Body->ReadAtMost(kMaxFormBytes);
    if (!body) {
      // Broken packing, or a client that failed to send it (the caller
      // knows the latter and says so instead).
      err = body.error();
      req.refusal = metrics::Refusal::kBadForm;
    } else if (body->size() > kMaxFormBytes) {
      err = platform::Error(fmt::format("form body larger than {} bytes", kMaxFormBytes));
      req.refusal = metrics::Refusal::kFormTooLarge;
    } else {
      form = platform::ParseQuery(*body, &err);
      if (err) req.refusal = metrics::Refusal::kBadForm;
    }
  }
  std::optional<platform::Error> queryErr;
  platform::ParseQuery(req.RawQuery, &queryErr);
  if (!err && queryErr) {
    err = queryErr;
    req.refusal = metrics::Refusal::kBadForm;
  }
  if (err) return platform::Fail(*err);
  return form;
}

// The value with its double and single quotes written as "&quot;" and
// "&apos;".
std::string QuotesAsReferences(std::string value) {
  if (value.find_first_of("\"'") == std::string::npos) return value;
  std::string out;
  out.reserve(value.size() + 16);
  for (char c : value) {
    if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&apos;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

platform::Status checkFORM(const CheckContext& ctx, InspectedRequest& req) {
  if (req.ContentLength == 0) {
    Log().Print("ERR: checkFORM: ContentLength=0");
    return {};
  }
  auto form = parseForm(req);
  // Whatever happens now, the original body has been consumed.
  req.Body = std::make_shared<BufferedBody>(std::string());
  if (!form) return platform::Fail(form.error().wrap("ParseForm() failed"));

  const FormSanitizer sanitizer;
  platform::URLValues result;
  const Configuration& config = *ctx.config;
  for (const auto& [name, values] : *form) {
    const bool detect = config.ShouldDetect("FORM", name);
    const bool sanitize = config.ShouldSanitize("FORM", name);
    std::string joined;
    std::string current = name;
    for (const auto& value : values) {
      if (detect) joined += value;
      // A field the sanitizer skips goes on as it came.
      if (!sanitize) {
        result.Add(name, value);
        continue;
      }
      auto s = sanitizer.SanitizeOne(current, value);
      result.Add(s.name, QuotesAsReferences(std::move(s.value)));
      current = std::move(s.name);
    }
    // The raw values of the field together: a sample split over repeated
    // fields ("a=union+sel&a=ect+1") is found as well.
    if (detect) {
      const std::string field = "FORM:" + name;
      if (auto s = scanField(ctx, std::move(joined), false, "FORM", field); !s) return s;
    }
  }

  std::string body = result.Encode();
  req.ContentLength = static_cast<int64_t>(body.size());
  req.Header.SetCanonical("Content-Length", std::to_string(body.size()));
  req.Body = std::make_shared<BufferedBody>(std::move(body));
  return {};
}

}  // namespace zolt
