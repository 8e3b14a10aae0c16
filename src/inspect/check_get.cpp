#include <algorithm>

#include "config/configuration.h"
#include "inspect/checks.h"
#include "inspect/scan.h"
#include "platform/query_escape.h"
#include "platform/url_values.h"

namespace zolt {

namespace {

// The raw query with "name=value" pairs turned into "name_ value" words, so
// that the detector sees values apart from their names and from each other
// ("a=1&b=2" reads "a_ 1 b_ 2"). Names are the decoded ones: a name that is
// percent-encoded in the raw query keeps its pairs as they are. For each
// value of each name in turn, the first "&name=" becomes " name=", then the
// first "name=" becomes "name_ ".
std::string queryForScan(const std::string& rawQuery, const platform::URLValues& parsed) {
  std::string work;
  // Room for the blank each pair's name gains.
  work.reserve(rawQuery.size() + parsed.size() + 8);
  work = rawQuery;
  std::string amp;  // "&name="; without its "&", the "name=" searched next
  for (const auto& [name, values] : parsed) {
    if (name.empty()) continue;
    amp.assign(1, '&').append(name).push_back('=');
    const std::string_view eq = std::string_view(amp).substr(1);
    for (size_t i = 0; i < values.size(); ++i) {
      if (const size_t at = work.find(amp); at != std::string::npos) work[at] = ' ';
      if (const size_t at = work.find(eq); at != std::string::npos)
        work.replace(at + name.size(), 1, "_ ");
    }
  }
  if (!work.empty() && work.back() == '=') work.pop_back();
  return work;
}

// The raw query without the pairs whose decoded name the detection skip
// rules exempt. With set-aside, the pairs of fields that the request's
// exclusions name go there instead, by field, to be scanned on their own.
std::string withoutSkippedPairs(const CheckContext& ctx, std::string_view rawQuery,
                                std::vector<std::pair<std::string, std::string>>* setAside) {
  const Configuration& config = *ctx.config;
  std::string kept;
  while (!rawQuery.empty()) {
    const size_t end = rawQuery.find_first_of("&;");
    std::string_view pair = rawQuery.substr(0, end);
    rawQuery = end == std::string_view::npos ? std::string_view() : rawQuery.substr(end + 1);
    auto name = platform::QueryUnescape(pair.substr(0, pair.find('=')));
    if (name && !config.ShouldDetect("URL", *name)) continue;
    if (name && setAside && NamedByExclusion(ctx, "URL:" + *name)) {
      const std::string field = "URL:" + *name;
      auto it = std::find_if(setAside->begin(), setAside->end(),
                             [&field](const auto& f) { return f.first == field; });
      if (it == setAside->end()) it = setAside->insert(setAside->end(), {field, ""});
      if (!it->second.empty()) it->second += '&';
      it->second += pair;
      continue;
    }
    if (!kept.empty()) kept += '&';
    kept += pair;
  }
  return kept;
}

// The query scan as the detector sees it, of the raw query text given.
platform::Status scanQuery(const CheckContext& ctx, const std::string& raw,
                           std::string_view field) {
  const platform::URLValues pairs = platform::ParseQuery(raw);
  return scanPairs(ctx, queryForScan(raw, pairs), "URL", field, pairs);
}

}  // namespace

platform::Status checkGET(const CheckContext& ctx, InspectedRequest& req) {
  std::string_view path = req.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (auto s = scanValue(ctx, std::string(path), true, "URL"); !s) return s;
  if (req.RawQuery.empty()) return {};
  const Configuration& config = *ctx.config;

  platform::URLValues parsed = platform::ParseQuery(req.RawQuery);
  if (config.skipDetection.empty() && ctx.exclusions.empty()) {
    if (auto s = scanPairs(ctx, queryForScan(req.RawQuery, parsed), "URL", "", parsed); !s)
      return s;
  } else {
    std::vector<std::pair<std::string, std::string>> setAside;
    const std::string scanned =
        withoutSkippedPairs(ctx, req.RawQuery, ctx.exclusions.empty() ? nullptr : &setAside);
    if (auto s = scanQuery(ctx, scanned, ""); !s) return s;
    for (const auto& [field, pairs] : setAside) {
      if (auto s = scanQuery(ctx, pairs, field); !s) return s;
    }
  }

  // Fields the sanitizer skips go into the rebuilt query as they came.
  std::vector<std::pair<std::string, std::string>> unsanitized;
  if (!config.skipSanitize.empty()) {
    platform::URLValues sanitized;
    for (const auto& [name, values] : parsed) {
      if (config.ShouldSanitize("URL", name)) {
        sanitized.Set(name, values);
      } else if (!values.empty()) {
        unsanitized.emplace_back(name, values.front());
      }
    }
    parsed = std::move(sanitized);
  }
  // Most queries come through the sanitizer as they are, which is told pair
  // by pair before a sanitizer with its copies is made.
  if (std::none_of(parsed.begin(), parsed.end(), [](const auto& pair) {
        return !pair.second.empty() && FormSanitizer::Changes(pair.first, pair.second.front());
      }))
    return {};
  const auto sanitizer = NewFormSanitizer(std::move(parsed));
  if (sanitizer->Changed.empty()) return {};
  // The suspect line prints every value; passwords and the CSRF token must
  // not end up in a log file.
  ctx.report("URL", nullptr, sanitizer->MaskedForReport(config.CSRFField), "");
  for (auto& [name, value] : unsanitized) sanitizer->Values[name] = std::move(value);
  req.RawQuery = sanitizer->ToURLValues().Encode();
  return {};
}

}  // namespace zolt
