#include "report/attack.h"

#include <fmt/core.h>

#include "log/log_manager.h"
#include "log/log_text.h"
#include "metrics/metrics.h"
#include "platform/color.h"
#include "platform/gofmt.h"
#include "platform/strings.h"
#include "report/statistics.h"

namespace zolt {

Attack& Attack::AddMessage(std::string_view text) {
  AppendEscapedForLog(Message, text);
  return *this;
}

std::string Attack::String() const {
  std::string u = User.String() + " ";
  const std::string_view marker = LetThrough ? kLetThroughMarker : std::string_view();
  if (Detector) {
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
    for (const auto& [name, count] : counts) text += fmt::format("{:>5}: {}\n", count, name);
    text += '\n';
  }
  return "\t" + platform::ReplaceAll(text, "\n", "\n\t");
}

AttackPtr Report(std::string vector, const http::ClientAddress& client,
                 std::shared_ptr<const InjectionDetector> detector,
                 std::shared_ptr<const SanitizedFields> sanitizer, bool letThrough) {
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
  if (attack->Detector) {
    // In monitor mode nothing is blocked: the request is counted once as
    // let through instead, by the inspection.
    if (!letThrough) metrics::CountBlocked(vector, detector->Scope);
    Log().ReportAttack(attack->String());
  } else {
    if (sanitizer && !letThrough) metrics::CountSanitised();
    Log().ReportSuspect(attack->String());
  }
  Stats().AppendAttack(*attack);
  return attack;
}

}  // namespace zolt
