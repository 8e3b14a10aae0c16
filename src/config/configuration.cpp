#include "config/configuration.h"

#include <cstdio>
#include <functional>
#include <map>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "config/yaml_decode.h"
#include "log/log_manager.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace zolt {

using platform::Fail;
using platform::Status;

std::shared_ptr<Configuration> Configuration::NewConfiguration(std::string path) {
  if (path.empty()) path = kDefaultConfigFile;
  auto c = std::make_shared<Configuration>();
  c->path = path;
  c->isDefaults = true;
  // The outcome is carried by isDefaults; the load has logged its error.
  (void)c->LoadFromFile(path);
  c->SetIndirectsAndDefaults();
  return c;
}

Status Configuration::LoadFromFile(const std::string& filePath, EmptyFile empty) {
  if (platform::StatFile(".zolt") != platform::FileState::Missing &&
      platform::StatFile(filePath) == platform::FileState::Missing) {
    Log().Printf("Moving old config file [{}] to new [{}]", ".zolt", filePath);
    // A failed rename is not reported: the load below says what is missing.
    (void)std::rename(".zolt", filePath.c_str());
  }

  Configuration fresh;
  fresh.version = version;
  fresh.path = filePath;
  fresh.isDefaults = false;

  Status st;
  auto data = platform::ReadFile(filePath, kMaxConfigFileBytes);
  if (!data) {
    st = tl::unexpected(data.error());
  } else {
    st = fresh.unmarshal(*data, empty);
  }
  if (!st) {
    isDefaults = true;
    Log().Printf("ERR: CONFIG: {}", st.error().message());
    return st;
  }
  *this = std::move(fresh);
  if (auto abs = platform::AbsPath(path)) path = *abs;
  return {};
}

std::string ConvertConfigText(std::string_view text, bool* renamedPorts) {
  std::string s = platform::ReplaceAll(text, "\t", "    ");
  if (renamedPorts) *renamedPorts = false;
  if (s.find("Ports:") != std::string::npos) {
    s = platform::ReplaceAll(s, "Ports:", "Routes:");
    if (renamedPorts) *renamedPorts = true;
  }
  // A plain YAML value that begins with "[" is a flow list; route keys with a
  // bracketed IPv6 address are quoted so that they stay text keys.
  static const RE2 bracketKey(R"((?m)^([ ]+)(\[.+)\: )", RE2::Quiet);
  RE2::GlobalReplace(&s, bracketKey, R"(\1"\2": )");
  return s;
}

namespace {

using Decoder = std::function<Status(Configuration&, const YAML::Node&)>;

const std::map<std::string, Decoder>& Decoders() {
  namespace d = yamldecode;
  static const std::map<std::string, Decoder> table = {
      {"Routes", [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.RawRoutes); }},
      {"Certs", [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.Certs); }},
      {"InsecureSkipVerify",
       [](Configuration& c, const YAML::Node& n) { return d::OptionalBool(n, c.PInsecureSkipVerify); }},
      {"AlwaysHTTPS",
       [](Configuration& c, const YAML::Node& n) { return d::OptionalBool(n, c.PAlwaysHTTPS); }},
      {"AutoCert", [](Configuration& c, const YAML::Node& n) { return d::OptionalBool(n, c.PAutoCert); }},
      {"ACMEDirectory", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.ACMEDirectory); }},
      {"ACMETrustPEM", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.ACMETrustPEM); }},
      {"URLLength", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.URLLength); }},
      {"URLPattern", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.URLPattern); }},
      {"Logs", [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.Logs); }},
      {"Methods", [](Configuration& c, const YAML::Node& n) { return d::TextList(n, c.Methods); }},
      {"Simple-Add", [](Configuration& c, const YAML::Node& n) { return d::TextList(n, c.SimpleAdd); }},
      {"Simple-Remove",
       [](Configuration& c, const YAML::Node& n) { return d::TextList(n, c.SimpleRemove); }},
      {"Add", [](Configuration& c, const YAML::Node& n) { return d::TextList(n, c.Add); }},
      {"Remove", [](Configuration& c, const YAML::Node& n) { return d::TextList(n, c.Remove); }},
      {"Exceptions", [](Configuration& c, const YAML::Node& n) { return d::TextList(n, c.Exceptions); }},
      {"CSRFSecret", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.CSRFSecret); }},
      {"CSRFField", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.CSRFField); }},
      {"SkipSanitize",
       [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.RawSkipSanitize); }},
      {"SkipDetection",
       [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.RawSkipDetection); }},
      {"CaptchaLength", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.CaptchaLength); }},
      {"CaptchaCaseSensitive",
       [](Configuration& c, const YAML::Node& n) { return d::Bool(n, c.CaptchaCaseSensitive); }},
      {"HeaderSizeMB", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.HeaderSizeMB); }},
      {"ReportLinesPerSecond",
       [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.ReportLinesPerSecond); }},
      {"UploadSizeMB", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.UploadSizeMB); }},
      {"UploadTypes", [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.UploadTypes); }},
      {"IP", [](Configuration& c, const YAML::Node& n) { return d::TextListMap(n, c.IP); }},
      {"GracePeriod", [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.GracePeriod); }},
  };
  return table;
}

}  // namespace

Status Configuration::unmarshal(std::string_view data, EmptyFile empty) {
  bool renamedPorts = false;
  std::string text = ConvertConfigText(data, &renamedPorts);
  if (renamedPorts) Log().Print("NOTE: Rename param [Ports:] to [Routes:]. [Ports:] is deprecated.");
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) {
      if (empty == EmptyFile::kLoad) return {};
      return Fail("empty configuration file");
    }
    if (!root.IsMap()) {
      return Fail(fmt::format("yaml: line {}: cannot unmarshal {} into the configuration",
                              root.Mark().line + 1, root.IsSequence() ? "!!seq" : "!!str"));
    }
    const auto& decoders = Decoders();
    for (const auto& kv : root) {
      // Keys are matched exactly; anything that is not a known text key is ignored.
      if (!kv.first.IsScalar()) continue;
      auto it = decoders.find(kv.first.Scalar());
      if (it == decoders.end()) continue;
      if (auto st = it->second(*this, kv.second); !st) return st;
    }
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return {};
}

void Configuration::setIndirectParams() {
  Routes = std::make_shared<zolt::Routes>();
  Routes->Parse(RawRoutes);
  InsecureSkipVerify = PInsecureSkipVerify.value_or(false);
  AlwaysHTTPS = PAlwaysHTTPS.value_or(true);
  AutoCert = PAutoCert.value_or(true);
}

std::vector<std::string> Configuration::uploadExtensions() const {
  std::vector<std::string> exts;
  for (const auto& kv : UploadTypes) exts.push_back(kv.first);
  return exts;
}

bool Configuration::IsCSRF() const {
  return !(CSRFSecret == "-" || CSRFSecret.empty() || CSRFSecret == "\"-\"");
}

}  // namespace zolt
