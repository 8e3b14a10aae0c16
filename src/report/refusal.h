// Refusals that no finding explains: a body where none belongs, a form too
// large, a response body held back. Each leaves one line, on the suspect
// channel when the client made a mistake or probes, on the general channel
// otherwise, and counts once under its reason.
#pragma once

#include <string_view>

#include "http/client_address.h"
#include "metrics/metrics.h"

namespace zolt {

// Whether a refusal of this reason goes to the suspect channel.
bool RefusalIsSuspect(metrics::Refusal reason);

// The line of a refusal. who: the client as attack records name it;
// method and target as received ("" when the request head could not be
// read); detail: what was wrong. Everything from the request is escaped
// and clipped. Suspect: "WHO -- REFUSED REASON -- METHOD TARGET: DETAIL";
// general: "ERR: REFUSED REASON -- WHO METHOD TARGET: DETAIL".
std::string RefusalLine(metrics::Refusal reason, std::string_view who, std::string_view method,
                        std::string_view target, std::string_view detail);

// Writes the line on the reason's channel and counts the refusal.
void ReportRefusal(metrics::Refusal reason, std::string_view who, std::string_view method,
                   std::string_view target, std::string_view detail);
void ReportRefusal(metrics::Refusal reason, const http::ClientAddress& client,
                   std::string_view method, std::string_view target, std::string_view detail);

// A client's request whose body failed on the client's side (broken
// framing, too slow, gone) while the proxy read it: a general line
// "CLIENT REQUEST: REASON -- URL". The refusal that follows, if any, is
// the server's to count.
void ReportClientRequestFailure(std::string_view reason, std::string_view url);

}  // namespace zolt
