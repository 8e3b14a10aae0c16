// Backend fault leaks in response bodies: groups of expressions that make a
// body unfit to pass at all, and patterns that are cut out of bodies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt {

// One reading of a body for the anchors of both tables: for every
// expression a literal text that each of its matches contains (the fatal
// expressions are literal texts themselves). An expression whose anchor
// does not occur cannot match, which rules out nearly every body without
// running an expression; where an anchor occurs, only the lines around it
// are given to the expressions, since no expression matches across a line
// feed. Both checks below can share one scan.
struct LeakScan {
  // Where an anchor was found: the end offsets of its first occurrences,
  // all of them unless there were more than fit (then many is set).
  struct Hits {
    // Made for every anchor of a scan that finds one, where only the
    // offsets found are written and read: a constructor of its own,
    // because making them with a defaulted one zeroes every offset first.
    Hits() {}
    uint32_t count = 0;
    bool many = false;
    std::array<uint32_t, 32> ends;
  };
  bool ok = false;  // false: the scan could not be made; every expression must run
  // Bit i: anchor i occurs. Most bodies hold none, which the checks below
  // tell from this alone.
  uint64_t found = 0;
  // By anchor; made at the first anchor found, so empty while found is 0.
  std::vector<Hits> anchors;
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

// The same two checks the plain way, every expression over the whole body
// in table order. The checks above must give exactly what these give;
// they are kept for that comparison (and as the way taken when no scan
// can be made).
std::optional<std::vector<std::string>> IsFatalLeakingByExpressions(std::string_view body);
std::pair<std::string, std::vector<std::string>> StripLeakingByExpressions(std::string_view body);

}  // namespace zolt
