// Attack records: one reported finding each, written on the attack or the
// suspect channel and counted in the statistics of the current period.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/injection_detector.h"
#include "http/client_address.h"
#include "log/log_text.h"
#include "report/user.h"

namespace zolt {

// What an attack record shows of a sanitizer that changed submitted
// values: the names it changed and all values after sanitizing. The form
// sanitizer provides it.
class SanitizedFields {
 public:
  virtual ~SanitizedFields() = default;
  virtual std::vector<std::string> ChangedFields() const = 0;
  // The values in their printed map form, "map[name:value ...]".
  virtual std::string FieldValuesText() const = 0;
};

// A record keeps the texts of a request that its line and the period report
// show, escaped (no control byte) and cut to these lengths: a client
// decides how long they are, and a flood of records must not hold megabytes
// each.
inline constexpr size_t kMaxReportedValueBytes = kMaxLoggedTextBytes;  // the payload, the values
inline constexpr size_t kMaxReportedFieldBytes = 256;  // addresses, scope, sample, names

// The finding of a record that has one.
struct Finding {
  std::string Scope;
  std::string Sample;
  int64_t Score = 0;
  std::string Value;  // the payload
};

// The fields a sanitizer changed and all its values, as the line shows them.
struct SanitizedText {
  std::string Changed;  // "[a b]"
  std::string Values;   // "map[a:1 b:2]"
};

// What ends the line of a record whose request went on all the same
// (DetectOnly).
inline constexpr std::string_view kLetThroughMarker = " [let through]";

struct Attack {
  std::string Vector;
  zolt::User User;
  std::optional<Finding> Detector;
  std::optional<SanitizedText> Sanitizer;
  std::string Message;
  std::chrono::system_clock::time_point At;
  bool LetThrough = false;  // the line ends with kLetThroughMarker

  // Appends text (escaped) to Message; returns the same record.
  Attack& AddMessage(std::string_view text);
  // The record's one-line text (red with a detector, yellow with a
  // sanitizer only, plain with neither).
  std::string String() const;
};

// The finding of a detector as a record keeps it.
Finding FindingOf(const InjectionDetector& detector);
// The addresses of a client as a record keeps them.
zolt::User ReportedUser(const zolt::User& user);

// The request a finding was made in, as the JSON finding line names it;
// Report notes in it what the findings did to the request.
struct ReportedRequest {
  std::string id;  // "" unless RequestID is on
  std::string host;
  std::string method;
  std::string path;
  std::string_view profile;  // the detection profile in force (a literal)
  bool sanitised = false;   // a sanitizer changed values that go on
  bool letThrough = false;  // a finding was let through (DetectOnly)
};

using AttackPtr = std::shared_ptr<Attack>;
using CountMap = std::map<std::string, int>;

// Records one by one, in the order they were reported, with the five count
// tables made from them. The statistics count records as they come instead
// (AttackTally); this is the plain form of the same counts.
struct AttackList {
  std::vector<AttackPtr> Items;

  CountMap Vectors() const;
  CountMap Scopes() const;
  CountMap Samples() const;
  CountMap Payloads() const;
  CountMap IPs() const;  // the client address, not the direct one
  // Five count tables (vectors, scopes, samples, IPs, payloads), every
  // line starting with a tab.
  std::string String() const;
};

// Makes the record for a finding, writes it on the attack channel (with a
// detector) or the suspect channel (without), and counts it in the
// process-wide statistics. Never blocks; the record keeps only its texts.
// letThrough marks the record of a request that goes on all the same.
// With the JSON finding file on, the record is also written there, with
// request (when known) and field, the name of the field the finding was
// made in ("" for none), as the request and the field it names.
AttackPtr Report(std::string vector, const http::ClientAddress& client,
                 std::shared_ptr<const InjectionDetector> detector,
                 std::shared_ptr<const SanitizedFields> sanitizer, bool letThrough = false,
                 ReportedRequest* request = nullptr, std::string_view field = {});

// The JSON line of a record: its finding, the request it names and what
// became of the request. Exposed for tests.
std::string AttackJSONLine(const Attack& attack, const InjectionDetector* detector,
                           const SanitizedFields* sanitizer, const ReportedRequest* request,
                           std::string_view field);

}  // namespace zolt
