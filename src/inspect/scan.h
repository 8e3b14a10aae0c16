// One detector scan as every check runs it: a finding is reported with its
// vector and becomes the check's error, the detector's summary line.
#pragma once

#include <string>
#include <string_view>

#include "inspect/checks.h"

namespace zolt {

platform::Status scanValue(const CheckContext& ctx, std::string value, bool includeSimple,
                           std::string_view vector);

}  // namespace zolt
