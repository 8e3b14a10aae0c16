// Exclusions: findings of the detector that an operator exempts on one
// host, under one path, in one field and/or for one sample. Loaded from the
// "Exclusions" key; matched per request by the checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace YAML {
class Node;
}

namespace zolt {

struct Exclusion {
  std::string Host;    // lower case, without port; "" for every host
  std::string Path;    // a prefix of the decoded URL path; "" for every path
  std::string Field;   // "SCOPE:name" (URL, FORM, COOKIE or JSON); "" for every field
  std::string Sample;  // a catalogue sample; "" for every sample

  // "Host shop.example, Path /search, Field URL:q, Sample <script"; the
  // parts that are set.
  std::string String() const;
};

// The scope of a field as an exclusion names it: the skip rules' words
// (URL or GET, FORM or POST, COOKIE, plurals allowed) and JSON; "" for any
// other word.
std::string ExclusionScope(std::string_view word);

// The list under "Exclusions": a sequence of maps with the keys Host, Path,
// Field and Sample, each optional but at least one of Field and Sample. An
// entry that breaks this, or has another key, is an error that names its
// position (1 for the first).
platform::Status DecodeExclusions(const YAML::Node& n, std::vector<Exclusion>& out);

// Whether an exclusion for host and pathPrefix covers a request for host
// (lower case, without port) and the decoded path. A path with a "." or
// ".." segment is covered by no prefix but "/": the backend may resolve
// it to somewhere else.
bool ExclusionCovers(const Exclusion& e, std::string_view host, std::string_view path);

}  // namespace zolt
