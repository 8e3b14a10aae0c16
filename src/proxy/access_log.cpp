/*
 * Renders an access record as one JSON object, chaining a call per field so that the keys come in
 * a fixed order.
 */
#include "proxy/access_log.h"

#include "log/json_text.h"

namespace zolt {

std::string AccessJSONLine(const AccessRecord& r) {
  // The wanted flag is not consulted here, so the caller must test it. Only the path is cut to a
  // length limit.
  JSONObject line;
  line.Text("time", RFC3339(std::chrono::system_clock::now()))
      .Text("id", r.request.id)
      .Text("client", r.client)
      .Text("host", r.request.host)
      .Text("method", r.request.method)
      .Text("path", CutUTF8(r.request.path, kMaxJSONTextBytes))
      .Int("status", r.status)
      .Int("bytes_in", static_cast<int64_t>(r.bytesIn))
      .Int("bytes_out", static_cast<int64_t>(r.bytesOut))
      .Seconds("duration", r.seconds)
      .Seconds("backend_duration", r.backendSeconds)
      .TextOrNull("backend", r.backend)
      .Text("action", r.action);
  return line.Take();
}

}  // namespace zolt
