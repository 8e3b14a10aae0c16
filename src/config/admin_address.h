// The address of the admin listener ("Admin"): its form, and whether it
// takes the port of a front listener.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "routes/routes.h"

namespace zolt {

// "host:port" with a decimal port from 1 to 65535; the host may be empty
// (every interface), an IPv6 host is in brackets.
bool IsAdminAddress(std::string_view addr);

// An error naming the key when admin is the address of a front listener of
// routes: the same address, or the same port where either side listens on
// every interface.
platform::Status CheckAdminAgainstRoutes(const std::string& admin, const Routes& routes);

}  // namespace zolt
