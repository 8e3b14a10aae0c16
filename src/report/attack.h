// Attack records: one reported finding each, written on the attack or the
// suspect channel and collected in the statistics of the current period.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detect/injection_detector.h"
#include "http/message.h"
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

struct Attack {
  std::string Vector;
  std::shared_ptr<const http::Request> Request;
  std::shared_ptr<const zolt::User> User;
  // A reported detector is final: nothing scans it any more.
  std::shared_ptr<const InjectionDetector> Detector;
  std::shared_ptr<const SanitizedFields> Sanitizer;
  std::string Message;
  std::chrono::system_clock::time_point At;

  // Appends text to Message; returns the same record.
  Attack& AddMessage(std::string_view text);
  // The record's one-line text (red with a detector, yellow with a
  // sanitizer only, plain with neither).
  std::string String() const;
};

using AttackPtr = std::shared_ptr<Attack>;
using CountMap = std::map<std::string, int>;

// The records of a period, in the order they were reported.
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
// detector) or the suspect channel (without), and appends it to the
// process-wide statistics. Never blocks or changes the request.
AttackPtr Report(std::string vector, std::shared_ptr<const http::Request> req,
                 std::shared_ptr<const InjectionDetector> detector,
                 std::shared_ptr<const SanitizedFields> sanitizer);

}  // namespace zolt
