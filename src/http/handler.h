// What a server calls for each request: a coroutine that returns the
// response to send. Handlers compose (router -> middleware -> proxy).
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace zolt::http {

using Handler = std::function<boost::asio::awaitable<ResponsePtr>(RequestPtr)>;

}  // namespace zolt::http
