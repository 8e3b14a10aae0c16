#include "http/clean_path.h"

#include "platform/files.h"

namespace zolt::http {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = platform::CleanPath(rooted);
  // A trailing slash stays: a directory request is not the same resource
  // as a file request.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Each segment after a slash: not empty (but the last), ".", or "..".
  for (size_t at = 0; at != std::string_view::npos;) {
    const size_t next = path.find('/', at + 1);
    const std::string_view segment =
        path.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && next != std::string_view::npos) return false;
    at = next;
  }
  return true;
}

}  // namespace zolt::http
