// The clean form of a URL path, used by the router to redirect requests
// whose path has repeated slashes or "." and ".." segments.
#pragma once

#include <string>
#include <string_view>

namespace zolt::http {

// Rooted lexical clean: one slash between segments, no "." segments, each
// ".." removes the segment before it (never climbing above the root). A
// trailing slash is kept; an empty path becomes "/".
std::string CleanPath(std::string_view path);

// Whether CleanPath leaves path as it is: rooted, without empty, "." or
// ".." segments. Tells most request paths apart without making one.
bool IsCleanPath(std::string_view path);

}  // namespace zolt::http
