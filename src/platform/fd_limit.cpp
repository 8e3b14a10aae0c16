/*
 * Reads both descriptor limits and, unless they are already equal, sets the soft one to the hard
 * one, which needs no privilege.
 */
#include "platform/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace zolt::platform {

Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return Fail(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur == lim.rlim_max) return static_cast<uint64_t>(lim.rlim_cur);
  // Copied because setrlimit sets both values, and the hard one must stay unchanged.
  struct rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return Fail(std::string("setrlimit: ") + std::strerror(errno));
  }
  return static_cast<uint64_t>(raised.rlim_cur);
}

}  // namespace zolt::platform
