// Backend fault leaks in response bodies: groups of expressions that make a
// body unfit to pass at all, and patterns that are cut out of bodies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt {

// One reading of a body against every expression of both tables: which
// of them match somewhere (absent when the expressions have to be tried one
// by one). Both checks below can share it.
struct LeakScan {
  std::optional<std::vector<bool>> matched;
};
LeakScan ScanLeaks(std::string_view body);

// The expressions of the first fatal group that matches body entirely, or
// nothing when no group does.
std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body);
std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body, const LeakScan& scan);

// Whether a strip pattern may match: false only when the scan tells that
// none does.
bool MayStrip(const LeakScan& scan);

// The body with every match of every strip pattern removed, and the
// patterns that removed something, in pattern order.
std::pair<std::string, std::vector<std::string>> StripLeaking(std::string_view body);
std::pair<std::string, std::vector<std::string>> StripLeaking(std::string_view body,
                                                              const LeakScan& scan);

}  // namespace zolt
