/*
 * Every scan goes through one routine: the request's exclusions exempt the field or name samples
 * to ignore, the detector examines the text, and a hit is both reported and returned as an error.
 * The public scan functions differ in the field and pairs they hand to it. A text made of several
 * pairs does not tell which one was at fault, so the pair is looked up afterwards by the
 * detector's sample.
 */
#include "inspect/scan.h"

namespace zolt {

namespace {

// An empty part matches nothing, so a finding without a sample is not pinned on the first pair.
bool containsFold(std::string_view text, std::string_view part) {
  if (part.empty() || part.size() > text.size()) return false;
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && lower(text[i + k]) == lower(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool holds(std::string_view text, std::string_view sample) {
  // The text as given is tried first; the decoded variants are built only when it does not match.
  if (containsFold(text, sample)) return true;
  for (const auto& form : InjectionDetector::variants(text).forms) {
    if (containsFold(form, sample)) return true;
  }
  return false;
}

// The name in "SCOPE:name".
std::string_view fieldName(std::string_view field) {
  const size_t colon = field.find(':');
  return colon == std::string_view::npos ? field : field.substr(colon + 1);
}

platform::Status reported(const CheckContext& ctx, const std::shared_ptr<InjectionDetector>& d,
                          std::string_view vector, std::string_view field,
                          const platform::URLValues* pairs) {
  if (pairs) {
    ctx.report(vector, d, nullptr, PairHolding(*pairs, d->Sample));
  } else {
    ctx.report(vector, d, nullptr, fieldName(field));
  }
  return platform::Fail(d->String(vector));
}

platform::Status scan(const CheckContext& ctx, std::string value, bool includeSimple,
                      std::string_view vector, std::string_view field,
                      const platform::URLValues* pairs) {
  // Most values hold nothing: the detector is shared with the report only
  // when one does.
  InjectionDetector detector(std::move(value));
  // Moves the detector's contents into the shared one, so it may run once, after IsInjection, and
  // the local detector must not be used afterwards.
  const auto found = [&] {
    return reported(ctx,
                    newDetector(std::move(detector.Scope), std::move(detector.Value),
                                detector.Score, std::move(detector.Sample)),
                    vector, field, pairs);
  };
  if (ctx.exclusions.empty()) {
    if (!detector.IsInjection(includeSimple)) return {};
    return found();
  }
  std::vector<std::string> ignored;
  for (const Exclusion* e : ctx.exclusions) {
    // An exclusion without a field applies to whatever is scanned; one with a field must match it
    // exactly, scope included.
    if (!e->Field.empty() && e->Field != field) continue;
    // This ends the scan even when earlier exclusions have already added samples to ignore.
    if (e->Sample.empty()) return {};  // the whole field is exempt
    ignored.push_back(e->Sample);
  }
  if (!detector.IsInjection(includeSimple, ignored)) return {};
  return found();
}

}  // namespace

std::string PairHolding(const platform::URLValues& pairs, std::string_view sample) {
  // Plain matches in all values come before decoded ones: for the sample "<b>", a later pair
  // holding "<b>" wins over an earlier one holding "%3Cb%3E".
  for (const auto& [name, values] : pairs) {
    for (const auto& v : values) {
      if (containsFold(v, sample)) return name;
    }
  }
  // Found only once decoded further, or in a name.
  for (const auto& [name, values] : pairs) {
    for (const auto& v : values) {
      if (holds(v, sample)) return name;
    }
  }
  for (const auto& [name, values] : pairs) {
    if (holds(name, sample)) return name;
  }
  return "";
}

platform::Status scanValue(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector) {
  // With an empty field, exclusions that name a field are skipped.
  return scan(ctx, std::move(value), includeSimple, vector, "", nullptr);
}

platform::Status scanField(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector, std::string_view field) {
  return scan(ctx, std::move(value), includeSimple, vector, field, nullptr);
}

platform::Status scanPairs(const CheckContext& ctx, std::string value, std::string_view vector,
                           std::string_view field, const platform::URLValues& pairs) {
  return scan(ctx, std::move(value), true, vector, field, &pairs);
}

bool NamedByExclusion(const CheckContext& ctx, std::string_view field) {
  for (const Exclusion* e : ctx.exclusions) {
    // The exclusion's sample plays no part, so one that exempts just a sample counts as naming the
    // field too.
    if (e->Field == field) return true;
  }
  return false;
}

}  // namespace zolt
