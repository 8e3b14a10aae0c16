/*
 * Turns a finding into a record and gives it three outlets: a coloured log line, an optional JSON
 * line and the period statistics. Report drives this: it copies clipped texts into an Attack, logs
 * Attack::String, then passes the record with the original detector and sanitizer to
 * AttackJSONLine, and ends with the statistics. The text line thus shows the record's clipped
 * copies, while the JSON line cuts its finding texts from the originals. AttackList stands apart
 * and builds count tables from records already made.
 */
#include "report/attack.h"

#include <fmt/core.h>

#include "log/json_text.h"
#include "log/log_manager.h"
#include "log/log_text.h"
#include "metrics/metrics.h"
#include "platform/color.h"
#include "platform/gofmt.h"
#include "platform/strings.h"
#include "report/statistics.h"

namespace zolt {

// Escapes just the added text, so what Message already holds is not escaped a second time.
Attack& Attack::AddMessage(std::string_view text) {
  AppendEscapedForLog(Message, text);
  return *this;
}

// The detector is tested first, so a record with both parts shows its finding alone. Message
// appears only when both are absent.
std::string Attack::String() const {
  std::string u = User.String() + " ";
  const std::string_view marker = LetThrough ? kLetThroughMarker : std::string_view();
  if (Detector) {
    // Vector "FORM", scope "XSS", sample "q", score 20 and value "x" give "-- ATTACK on FORM by
    // XSS=[q] +20p -- x" after the user text. The marker sits inside the colour call, so it is
    // coloured too.
    return platform::color::Red(fmt::format("{}-- ATTACK on {} by {}=[{}] +{}p -- {}{}", u, Vector,
                                            Detector->Scope, Detector->Sample, Detector->Score,
                                            Detector->Value, marker));
  }
  if (Sanitizer) {
    return platform::color::Yellow(fmt::format("{}-- SANITIZE on {} --  Sanitized={}, All={}{}", u,
                                               Vector, Sanitizer->Changed, Sanitizer->Values,
                                               marker));
  }
  return u + " (" + Message + ")";
}

Finding FindingOf(const InjectionDetector& detector) {
  Finding f;
  f.Scope = ClipForLog(detector.Scope, kMaxReportedFieldBytes);
  f.Sample = ClipForLog(detector.Sample, kMaxReportedFieldBytes);
  f.Score = detector.Score;
  f.Value = ClipForLog(detector.Value, kMaxReportedValueBytes);
  return f;
}

zolt::User ReportedUser(const zolt::User& user) {
  zolt::User u;
  u.IP = ClipForLog(user.IP, kMaxReportedFieldBytes);
  u.DirectIP = ClipForLog(user.DirectIP, kMaxReportedFieldBytes);
  return u;
}

namespace {

// Empty texts are skipped, so records without a detector add nothing to the scope, sample and
// payload tables. Scopes "A", "" and "A" give one entry, A with 2.
template <typename Column>
CountMap countColumn(const std::vector<AttackPtr>& items, Column column) {
  CountMap counts;
  for (const auto& a : items) {
    std::string text = column(*a);
    if (!text.empty()) ++counts[text];
  }
  return counts;
}

}  // namespace

CountMap AttackList::Vectors() const {
  return countColumn(Items, [](const Attack& a) { return a.Vector; });
}
CountMap AttackList::Scopes() const {
  return countColumn(Items, [](const Attack& a) { return a.Detector ? a.Detector->Scope : ""; });
}
CountMap AttackList::Samples() const {
  return countColumn(Items, [](const Attack& a) { return a.Detector ? a.Detector->Sample : ""; });
}
CountMap AttackList::Payloads() const {
  return countColumn(Items, [](const Attack& a) { return a.Detector ? a.Detector->Value : ""; });
}
CountMap AttackList::IPs() const {
  return countColumn(Items, [](const Attack& a) { return a.User.IP; });
}

std::string AttackList::String() const {
  const std::pair<const char*, CountMap> sections[] = {
      {"# Attack vectors", Vectors()}, {"# Scopes", Scopes()},
      {"# Samples", Samples()},        {"# IPs", IPs()},
      {"# Payloads", Payloads()},
  };
  std::string text;
  for (const auto& [heading, counts] : sections) {
    text += heading;
    text += '\n';
    text += std::string(80, '=');
    text += '\n';
    // Rows come in name order, not by count, because CountMap is a sorted map. Counts are
    // right-aligned to five places, so 7 is preceded by four blanks.
    for (const auto& [name, count] : counts) text += fmt::format("{:>5}: {}\n", count, name);
    text += '\n';
  }
  // The leading tab covers the first line; the replacement puts one after each line break, so the
  // text also ends with a tab.
  return "\t" + platform::ReplaceAll(text, "\n", "\n\t");
}

std::string AttackJSONLine(const Attack& attack, const InjectionDetector* detector,
                           const SanitizedFields* sanitizer, const ReportedRequest* request,
                           std::string_view field) {
  // Stands in for a null request: its id, host, method and path are empty, and its empty profile
  // is written as "strict".
  static const ReportedRequest kUnknown;
  const ReportedRequest& r = request ? *request : kUnknown;
  std::string_view action = detector ? "blocked" : "sanitised";
  // Comes last so that it overrides both other actions.
  if (attack.LetThrough) action = "let-through";
  JSONObject line;
  line.Text("time", RFC3339(attack.At))
      .Text("id", r.id)
      .Text("client", attack.User.IP)
      .Text("host", r.host)
      .Text("method", r.method)
      .Text("path", CutUTF8(r.path, kMaxJSONTextBytes))
      .Text("vector", attack.Vector);
  if (detector) {
    line.Text("scope", CutUTF8(detector->Scope, kMaxReportedFieldBytes))
        .Text("sample", CutUTF8(detector->Sample, kMaxReportedFieldBytes))
        .Int("score", detector->Score)
        .Text("field", CutUTF8(field, kMaxReportedFieldBytes))
        .Text("action", action)
        .Text("payload", CutUTF8(detector->Value, kMaxJSONTextBytes));
  } else {
    // A sanitizer's record: the fields it changed, and every value after
    // it (the secret ones masked) as the payload.
    std::string changed = field.empty() && sanitizer
                              ? platform::Join(sanitizer->ChangedFields(), ",")
                              : std::string(field);
    // Writes the same keys as the detector branch, so readers find one set of fields in either
    // kind of line.
    line.Text("scope", "")
        .Text("sample", "")
        .Int("score", 0)
        .Text("field", CutUTF8(changed, kMaxReportedFieldBytes))
        .Text("action", action)
        .Text("payload", sanitizer ? CutUTF8(sanitizer->FieldValuesText(), kMaxJSONTextBytes)
                                   : std::string_view());
  }
  line.Text("profile", r.profile.empty() ? std::string_view("strict") : r.profile);
  return line.Take();
}

AttackPtr Report(std::string vector, const http::ClientAddress& client,
                 std::shared_ptr<const InjectionDetector> detector,
                 std::shared_ptr<const SanitizedFields> sanitizer, bool letThrough,
                 ReportedRequest* request, std::string_view field) {
  auto attack = std::make_shared<Attack>();
  attack->LetThrough = letThrough;
  attack->User = ReportedUser(User{client.IP, client.Direct});
  attack->At = std::chrono::system_clock::now();
  attack->Vector = ClipForLog(vector, kMaxReportedFieldBytes);
  if (detector) attack->Detector = FindingOf(*detector);
  if (sanitizer) {
    attack->Sanitizer = SanitizedText{
        ClipForLog(platform::FormatList(sanitizer->ChangedFields()), kMaxReportedValueBytes),
        ClipForLog(sanitizer->FieldValuesText(), kMaxReportedValueBytes)};
  }
  bool written;
  // Equivalent to testing the detector argument, since the record's finding is set only from it;
  // that makes the dereference below valid.
  if (attack->Detector) {
    // In monitor mode nothing is blocked: the request is counted once as
    // let through instead, by the inspection.
    if (!letThrough) metrics::CountBlocked(vector, detector->Scope);
    written = Log().ReportAttack(attack->String());
  } else {
    if (sanitizer && !letThrough) metrics::CountSanitised();
    written = Log().ReportSuspect(attack->String());
  }
  // Flags are only ever raised here, so they add up over several findings in one request. A
  // blocking finding raises neither.
  if (request) {
    if (letThrough) request->letThrough = true;
    if (!detector && sanitizer && !letThrough) request->sanitised = true;
  }
  // The JSON line shares the budget of the text line: the two files hold
  // the same findings.
  if (written) {
    if (auto json = Log().AttackJSON()) {
      json->OutputLater(AttackJSONLine(*attack, detector.get(), sanitizer.get(), request, field));
    }
  }
  // Outside the written test, so a finding whose log line was dropped still counts.
  Stats().AppendAttack(*attack);
  return attack;
}

}  // namespace zolt
