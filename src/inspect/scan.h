// One detector scan as every check runs it: a finding is reported with its
// vector and becomes the check's error, the detector's summary line.
#pragma once

#include <string>
#include <string_view>

#include "inspect/checks.h"
#include "platform/url_values.h"

namespace zolt {

platform::Status scanValue(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector);

// scanValue for the value of one field ("SCOPE:name", "" for a text that
// is no single field), minus what the request's exclusions exempt: nothing
// in a field that an exclusion names without a sample, and the samples of
// the exclusions that name this field or none.
platform::Status scanField(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector, std::string_view field);

// scanField for a text of several query pairs: a finding names the pair
// whose decoded value (or name) holds its sample.
platform::Status scanPairs(const CheckContext& ctx, std::string value, std::string_view vector,
                           std::string_view field, const platform::URLValues& pairs);

// The name of the pair of pairs whose value, or else whose name, holds
// sample in any decoded form, compared without regard to ASCII case; ""
// when none does.
std::string PairHolding(const platform::URLValues& pairs, std::string_view sample);

// Whether an exclusion of the request names field ("SCOPE:name").
bool NamedByExclusion(const CheckContext& ctx, std::string_view field);

}  // namespace zolt
