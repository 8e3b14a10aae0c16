// Strict conversions from YAML nodes to the value types of the
// configuration record. Every failure becomes an error that names the line
// and the mismatch; nothing throws past these functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "platform/error.h"
#include "platform/ordered_map.h"

namespace zolt::yamldecode {

platform::Status Text(const YAML::Node& n, std::string& out);
platform::Status Bool(const YAML::Node& n, bool& out);
platform::Status OptionalBool(const YAML::Node& n, std::optional<bool>& out);
platform::Status Int64(const YAML::Node& n, int64_t& out);
// A length of time: an integer is seconds; a text is one or more
// number-and-unit pairs, the units "ms", "s", "m" and "h" ("1m30s", "500ms",
// "1.5s"). Empty is 0. A negative value, a number without a unit, an unknown
// unit or a length past a year is refused.
platform::Status Duration(const YAML::Node& n, std::chrono::milliseconds& out);
platform::Status TextList(const YAML::Node& n, std::vector<std::string>& out);
platform::Status TextMap(const YAML::Node& n, platform::OrderedMap<std::string>& out);
platform::Status TextListMap(const YAML::Node& n,
                             platform::OrderedMap<std::vector<std::string>>& out);

}  // namespace zolt::yamldecode
