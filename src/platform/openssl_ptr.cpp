/*
 * Turns OpenSSL's queued error code into a message a caller can report.
 */
#include "platform/openssl_ptr.h"

#include <openssl/err.h>

#include <string>

namespace zolt::platform {

std::string OpenSSLError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // Null when no reason text is known for the code.
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

}  // namespace zolt::platform
