// Runs the check pipeline on a request of the HTTP layer: builds the view
// the checks work on, reads as much of the body as a form or upload check
// may need (bounded, once), and carries the rewritten query, body, length
// and headers back into the request that goes to the backend.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/configuration.h"
#include "http/client_address.h"
#include "http/message.h"
#include "platform/error.h"
#include "report/attack.h"

namespace zolt {

// An error means the request is blocked; its findings have been reported
// with client as the sender, and as made in request when it is given
// (which then learns what its findings did).
boost::asio::awaitable<platform::Status> InspectHTTPRequest(
    http::RequestPtr req, std::shared_ptr<const Configuration> config, http::ClientAddress client,
    ReportedRequest* request);

// The error of a form or upload body packed in a content coding that zolt
// cannot unpack, so that no check can read it; the round trip answers it
// with 415 instead of the blocking page.
const platform::Error& UnsupportedBodyCoding();

// The decoded form of an escaped URL path ("+" stays); the path as it is
// when it holds a malformed escape.
std::string DecodedPath(std::string_view escaped);

}  // namespace zolt
