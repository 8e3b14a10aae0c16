// What the pipeline knows about one request besides its HTTP record: made
// when the request arrives, filled by the phases, dropped with the answer.
#pragma once

#include <memory>
#include <string>

#include "config/configuration.h"
#include "http/client_address.h"
#include "http/message.h"
#include "report/attack.h"

namespace zolt {

struct Exchange {
  // The request as the phases change it and the backend gets it.
  http::RequestPtr request;
  // One configuration for the whole exchange, even if a reload lands meanwhile.
  std::shared_ptr<const Configuration> config;
  // The public host name asked for: lower case, without port ("" when the
  // Host cannot be split).
  std::string host;
  // The backend that serves the host on this listener; "" when none does.
  std::string backend;
  // Who sent the request, as the forwarded "X-Forwarded-For" list names it.
  http::ClientAddress client;
  // The CSRF token field that the response's forms get; "" without CSRF.
  std::string csrfField;
  // The client asks to switch to WebSocket: the request goes out with its
  // "Upgrade" and "Connection: Upgrade", and a 101 opens a tunnel.
  bool upgrade = false;
  // The request as the JSON logs name it: its ID ("" unless RequestID is
  // on), host, method and path; its findings note what they did to it.
  ReportedRequest reported;
};

}  // namespace zolt
