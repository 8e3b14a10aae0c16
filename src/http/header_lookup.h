// Several names of one header looked up at once, where a step reads a few
// of them: one pass over the entries instead of one for each name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/header.h"

namespace zolt::http {

// The values of each of names, given in canonical form, in their order;
// null for a name that is absent. Entries are filed under canonical names,
// so comparing bytes finds what Header::Values finds.
template <size_t N>
std::array<const HeaderValues*, N> ValuesOf(const Header& h, const std::string_view (&names)[N]) {
  std::array<const HeaderValues*, N> found{};
  // Nearly every entry differs from all the names in length, which one
  // test of a mask of their lengths tells.
  uint64_t lengths = 0;
  for (std::string_view n : names) lengths |= uint64_t{1} << (n.size() & 63);
  for (const auto& e : h.Entries()) {
    if (!((lengths >> (e.name.size() & 63)) & 1)) continue;
    for (size_t i = 0; i < N; ++i) {
      if (!found[i] && std::string_view(e.name) == names[i]) found[i] = &e.values;
    }
  }
  return found;
}

// The first value of values (from ValuesOf), or "" when there is none: what
// Header::Get gives.
inline std::string_view FirstValue(const HeaderValues* values) {
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

}  // namespace zolt::http
