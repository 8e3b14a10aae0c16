// A fresh temporary directory that becomes the working directory for the
// lifetime of the object, and is removed afterwards.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zolt::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zolt-test-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    path_ = made ? made : "";
    char buf[PATH_MAX];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    if (!path_.empty() && ::chdir(path_.c_str()) != 0) path_.clear();
  }
  ~TempDir() {
    if (::chdir(old_.c_str()) != 0) return;
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

}  // namespace zolt::testing
