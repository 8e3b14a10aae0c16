// The CSRF protection in front of a listener's proxy handler: requests with
// an unsafe method pass only with a token that matches the signed cookie.
#pragma once

#include <string>

#include "http/handler.h"

namespace zolt::csrf {

struct Options {
  std::string key;        // the authentication key (32 characters or more)
  std::string fieldName;  // form field and cookie name; the header is "X-" + fieldName
  // The most bytes of a URL-encoded or multipart body read to find the form
  // field (the same bounds the request checks use, so a body the checks
  // accept is never cut here).
  size_t maxFormBytes = 10u << 20;
  size_t maxMultipartBytes = 5u << 20;
};

// Wraps next. A refused request is reported (vector "CSRF") and answered
// with an empty status-200 response; a passed one carries its rendered
// token field in Request::CSRFField and its response gets "Vary: Cookie"
// (and the cookie when the client had no valid one).
http::Handler Protect(http::Handler next, Options options);

}  // namespace zolt::csrf
