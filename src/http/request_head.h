// What the server accepts as the head of a request. Besides the parser's
// own syntax checks, a request must be framed in exactly one unambiguous
// way, so that zolt and the backend behind it can never disagree about
// where one request ends and the next begins.
#pragma once

#include "http/message.h"

namespace zolt::http {

namespace wire {
template <bool isRequest>
class Parser;
}

struct RequestHead {
  RequestPtr request;  // null when refused
  // The status the request is refused with: 400 for faulty framing or a
  // faulty Host, 501 for a transfer coding other than chunked.
  int refusal = 0;
  // With a refusal: what was wrong, and the method and target as received.
  std::string why;
  std::string method;
  std::string target;
};

// Makes the request from a parser whose header is complete, moving the
// method, target and fields out of it. ContentLength is 0 when no body
// follows, the declared length, or -1 for a chunked body.
RequestHead TakeRequestHead(wire::Parser<true>& parser);

}  // namespace zolt::http
