#include "http/clean_path.h"

#include <vector>

namespace zolt::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // repeated slash or current directory: nothing to keep
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out.append(seg);
  }
  if (out.empty()) return "/";
  // A trailing slash stays: a directory request is not the same resource
  // as a file request.
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace zolt::http
