#include "rewrite/leaker.h"

#include <memory>

#include <re2/re2.h>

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

}  // namespace

std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body) {
  for (const auto& group : FatalGroups()) {
    bool all = true;
    for (const auto& e : group) {
      if (!RE2::PartialMatch(body, *e.re)) {
        all = false;
        break;
      }
    }
    if (all) {
      std::vector<std::string> texts;
      for (const auto& e : group) texts.push_back(e.text);
      return texts;
    }
  }
  return std::nullopt;
}

std::pair<std::string, std::vector<std::string>> StripLeaking(std::string_view body) {
  std::string out(body);
  std::vector<std::string> used;
  for (const auto& p : StripPatterns()) {
    if (RE2::GlobalReplace(&out, *p.re, "") > 0) used.push_back(p.text);
  }
  return {std::move(out), std::move(used)};
}

}  // namespace zolt
