#include "rewrite/leaker.h"

#include <algorithm>
#include <memory>
#include <optional>

#include <re2/re2.h>
#include <re2/set.h>

namespace zolt {

namespace {

struct Compiled {
  std::string text;
  std::shared_ptr<const RE2> re;
};

std::vector<Compiled> Compile(const std::vector<std::string>& exprs) {
  std::vector<Compiled> out;
  for (const auto& e : exprs) out.push_back({e, std::make_shared<const RE2>(e, RE2::Quiet)});
  return out;
}

const std::vector<std::vector<Compiled>>& FatalGroups() {
  static const auto* groups = new std::vector<std::vector<Compiled>>{
      Compile({"Access denied for user", "using password:"}),
      Compile({"<title>Index of /"}),
      Compile({R"(mysql_connect\()"}),
      Compile({R"(mysqli_connect\()"}),
      Compile({"MySQL", "Error"}),
      Compile({"MySQL", "Warning"}),
      Compile({"SQLSTATE", "Error"}),
      Compile({"SQLSTATE", "Warning"}),
  };
  return *groups;
}

const std::vector<Compiled>& StripPatterns() {
  static const auto* patterns = new std::vector<Compiled>(Compile({
      R"(Apache/\d+\.\d+(\.\d+|) \(\w+\))",
      R"(Server at ([a-zA-Z0-9-\.\:]+) Port \d+)",
      R"(nginx/\d+\.\d+(\.\d+|) \(\w+\))",
      R"(mysql_connect\(.+\))",
      R"(mysql_select_db\(.+\))",
      R"(Warning: mysql_connect\(\))",
      R"(Can't connect to MySQL server on '(.+)')",
      R"(in .+\.php on line \d+)",
  }));
  return *patterns;
}

// Every expression of both tables in one set, so that a body that leaks
// nothing (nearly all of them) is read once instead of once per expression.
// Fatal expressions come first, group by group, then the strip patterns.
class LeakSet {
 public:
  LeakSet() : set_(RE2::Options(), RE2::UNANCHORED) {
    for (const auto& group : FatalGroups())
      for (const auto& e : group) add(e.text);
    stripFrom_ = count_;
    for (const auto& p : StripPatterns()) add(p.text);
    ok_ = set_.Compile();
  }

  // Which expressions match somewhere in body; nullopt when the set could
  // not be used (then every expression has to be tried).
  std::optional<std::vector<bool>> Matches(std::string_view body) const {
    if (!ok_) return std::nullopt;
    std::vector<bool> out(count_, false);
    RE2::Set::ErrorInfo info;
    // Nearly every body matches nothing, which is told without collecting
    // which expressions match.
    if (!set_.Match(body, nullptr, &info))
      return info.kind == RE2::Set::kNoError ? std::optional(std::move(out)) : std::nullopt;
    std::vector<int> hits;
    if (!set_.Match(body, &hits, &info) && info.kind != RE2::Set::kNoError) return std::nullopt;
    for (int i : hits) out[static_cast<size_t>(i)] = true;
    return out;
  }
  size_t StripFrom() const { return stripFrom_; }

 private:
  void add(const std::string& expr) {
    if (set_.Add(expr, nullptr) < 0) ok_ = false;
    ++count_;
  }

  RE2::Set set_;
  size_t count_ = 0;
  size_t stripFrom_ = 0;
  bool ok_ = true;
};

const LeakSet& Leaks() {
  static const auto* set = new LeakSet();
  return *set;
}

}  // namespace

LeakScan ScanLeaks(std::string_view body) {
  return {Leaks().Matches(body)};
}

std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body) {
  return IsFatalLeaking(body, ScanLeaks(body));
}

std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body,
                                                       const LeakScan& scan) {
  const auto& matched = scan.matched;
  size_t first = 0;  // the group's first expression in the set
  for (const auto& group : FatalGroups()) {
    bool all = true;
    for (size_t j = 0; j < group.size() && all; ++j)
      all = matched ? (*matched)[first + j] : RE2::PartialMatch(body, *group[j].re);
    first += group.size();
    if (all) {
      std::vector<std::string> texts;
      for (const auto& e : group) texts.push_back(e.text);
      return texts;
    }
  }
  return std::nullopt;
}

bool MayStrip(const LeakScan& scan) {
  const auto& matched = scan.matched;
  if (!matched) return true;
  const auto from = matched->begin() + static_cast<std::ptrdiff_t>(Leaks().StripFrom());
  return std::find(from, matched->end(), true) != matched->end();
}

std::pair<std::string, std::vector<std::string>> StripLeaking(std::string_view body) {
  return StripLeaking(body, ScanLeaks(body));
}

std::pair<std::string, std::vector<std::string>> StripLeaking(std::string_view body,
                                                              const LeakScan& scan) {
  // When no pattern matches the body as it came, none matches after the
  // others either, since nothing is removed.
  if (!MayStrip(scan)) return {std::string(body), {}};
  std::string out(body);
  std::vector<std::string> used;
  for (const auto& p : StripPatterns()) {
    if (RE2::GlobalReplace(&out, *p.re, "") > 0) used.push_back(p.text);
  }
  return {std::move(out), std::move(used)};
}

}  // namespace zolt
