#include "inspect/checks.h"
#include "inspect/scan.h"
#include "platform/url_values.h"

namespace zolt {

namespace {

void replaceFirst(std::string& s, const std::string& from, const std::string& to) {
  if (const size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

// The raw query with "name=value" pairs turned into "name_ value" words, so
// that the detector sees values apart from their names and from each other
// ("a=1&b=2" reads "a_ 1 b_ 2"). Names are the decoded ones: a name that is
// percent-encoded in the raw query keeps its pairs as they are.
std::string queryForScan(const std::string& rawQuery, const platform::URLValues& parsed) {
  std::string work = rawQuery;
  for (const auto& [name, values] : parsed) {
    if (name.empty()) continue;
    const std::string amp = "&" + name + "=", blank = " " + name + "=";
    const std::string eq = name + "=", word = name + "_ ";
    for (size_t i = 0; i < values.size(); ++i) {
      replaceFirst(work, amp, blank);
      replaceFirst(work, eq, word);
    }
  }
  if (!work.empty() && work.back() == '=') work.pop_back();
  return work;
}

}  // namespace

platform::Status checkGET(const CheckContext& ctx, InspectedRequest& req) {
  std::string_view path = req.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (auto s = scanValue(ctx, std::string(path), true, "URL"); !s) return s;
  if (req.RawQuery.empty()) return {};

  platform::URLValues parsed = platform::ParseQuery(req.RawQuery);
  if (auto s = scanValue(ctx, queryForScan(req.RawQuery, parsed), true, "URL"); !s) return s;

  const auto sanitizer = NewFormSanitizer(std::move(parsed));
  if (sanitizer->Changed.empty()) return {};
  // The suspect line prints every value; passwords and the CSRF token must
  // not end up in a log file.
  ctx.report("URL", nullptr, sanitizer->MaskedForReport(ctx.config->CSRFField));
  req.RawQuery = sanitizer->ToURLValues().Encode();
  return {};
}

}  // namespace zolt
