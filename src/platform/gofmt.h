// Value formatting in the default forms zolt's messages use: lists as
// "[a b c]", maps as "map[k:v]", quoted texts with escapes, and durations
// as "12h0m0s" / "1.5ms".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ordered_map.h"

namespace zolt::platform {

// "[a b c]"
std::string FormatList(const std::vector<std::string>& items);

// "map[k1:v1 k2:v2]" with the keys in sorted order.
std::string FormatMap(const OrderedMap<std::string>& m);

// A double-quoted literal with backslash escapes for quotes, backslashes,
// control characters, invalid UTF-8 bytes and non-printable characters.
std::string Quote(std::string_view s);

// A duration as hours, minutes and seconds with unit letters ("12h0m0s",
// "335h59m59.5s"); durations under a second use ms, µs or ns.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zolt::platform
