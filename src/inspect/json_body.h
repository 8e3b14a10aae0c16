// The texts of a JSON request body that the JSON check scans: every object
// key and every string value, decoded, each with its path in the document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// Nesting deeper than this is not read (JSONBody::kTooDeep).
inline constexpr size_t kMaxJSONDepth = 64;
// A path longer than this is cut, with "..." at its end.
inline constexpr size_t kMaxJSONPathBytes = 256;

// One key or string value. Paths: "$" for the document itself, then the
// member names joined by ".", and "[i]" for the i-th array element
// (counted from 0): "user.name", "items[2]", "[0].id"; a member whose
// name is empty shows as "" ("a.\"\""). A key has the path of its member.
struct JSONText {
  std::string path;
  std::string text;
};

struct JSONBody {
  enum Outcome { kRead, kInvalid, kTooDeep };
  Outcome outcome = kInvalid;
  std::string error;  // why it is not kRead
  std::vector<JSONText> texts;  // in document order; only when kRead
};

// Reads one JSON document (comments and trailing commas allowed, bytes
// that are not UTF-8 kept as they are, white space around it) from body.
JSONBody ReadJSONBody(std::string_view body);

// Whether a Content-Type names JSON: "application/json" or any
// "type/subtype+json", parameters ignored, case-insensitive.
bool IsJSONContentType(std::string_view contentType);

}  // namespace zolt
