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

}  // namespace zolt::http
