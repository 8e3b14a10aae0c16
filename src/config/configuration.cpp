/*
 * Turns the YAML configuration file into a Configuration. LoadFromFile reads the file into a fresh
 * object, which is unmarshalled, given its CSRF key and its PROXY protocol fronts, and moved over
 * the current one only when every step has succeeded. unmarshal repairs the text, then hands each
 * known top-level key to its entry in the Decoders table; a bad value refuses the file, while an
 * unknown key only leaves a note with a suggested spelling. Values that depend on several keys are
 * worked out after all keys are read. The small queries at the end answer from the loaded fields.
 */
#include "config/configuration.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "config/admin_address.h"
#include "config/yaml_decode.h"
#include "log/log_manager.h"
#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/strings.h"

namespace zolt {

using platform::Fail;
using platform::Status;

// Always returns an object. When the load fails, the fields keep their initial values, isDefaults
// stays true and SetIndirectsAndDefaults completes the rest; a successful load sets isDefaults to
// false. A caller that must tell the two apart has to look at that flag.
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

// On failure the current settings stay as they were, apart from isDefaults, which becomes true.
Status Configuration::LoadFromFile(const std::string& filePath, EmptyFile empty) {
  // The old file is moved only when the new one is missing, so an existing configuration is not
  // overwritten. A mere check leaves the disk alone.
  if (!checkOnly && platform::StatFile(".zolt") != platform::FileState::Missing &&
      platform::StatFile(filePath) == platform::FileState::Missing) {
    Log().Printf("Moving old config file [{}] to new [{}]", ".zolt", filePath);
    // A failed rename is not reported: the load below says what is missing.
    (void)std::rename(".zolt", filePath.c_str());
  }

  // The move below replaces every field, so whatever must survive a load, such as version and
  // checkOnly, has to be copied into fresh here.
  Configuration fresh;
  fresh.version = version;
  fresh.path = filePath;
  fresh.isDefaults = false;
  fresh.checkOnly = checkOnly;

  Status st;
  auto data = platform::ReadFile(filePath, kMaxConfigFileBytes);
  if (!data) {
    st = tl::unexpected(data.error());
  } else {
    st = fresh.unmarshal(*data, empty);
  }
  // A check of the file creates no key file.
  if (st) st = fresh.loadCSRFKey(!checkOnly);
  // Needs the routes, so it can only follow unmarshal.
  if (st) st = fresh.loadProxyProtocol();
  if (!st) {
    isDefaults = true;
    Log().Printf("ERR: CONFIG: {}", st.error().message());
    return st;
  }
  *this = std::move(fresh);
  // Made absolute so that a later change of working directory does not affect it; if that fails,
  // the path stays as given.
  if (auto abs = platform::AbsPath(path)) path = *abs;
  // The notes were gathered in fresh and arrived with the move, so those of a refused file are not
  // printed.
  for (const auto& note : loadNotes) Log().Print(note);
  return {};
}

std::string ConvertConfigText(std::string_view text, bool* renamedPorts) {
  // YAML does not allow tabs as indentation. Doing this first also lets the pattern below, which
  // looks for leading spaces, find keys that were indented with tabs.
  std::string s = platform::ReplaceAll(text, "\t", "    ");
  if (renamedPorts) *renamedPorts = false;
  if (s.find("Ports:") != std::string::npos) {
    s = platform::ReplaceAll(s, "Ports:", "Routes:");
    if (renamedPorts) *renamedPorts = true;
  }
  // A plain YAML value that begins with "[" is a flow list; route keys with a
  // bracketed IPv6 address are quoted so that they stay text keys.
  static const RE2 bracketKey(R"((?m)^([ ]+)(\[.+)\: )", RE2::Quiet);
  // An indented line "  [::1]:80: x" becomes "  \"[::1]:80\": x". The greedy match runs to the
  // last colon followed by a space, so the colons inside the address stay in the key. A key
  // without indentation is left alone.
  RE2::GlobalReplace(&s, bracketKey, R"(\1"\2": )");
  return s;
}

namespace {

using Decoder = std::function<Status(Configuration&, const YAML::Node&)>;

// A list of addresses and ranges; an entry that is neither refuses the file.
// A null value is the key left out.
Status DecodeTrustedProxies(const YAML::Node& n, Configuration& c) {
  if (n.IsNull()) {
    c.TrustedProxies.reset();
    return {};
  }
  std::vector<std::string> list;
  if (auto st = yamldecode::TextList(n, list); !st) return st;
  for (size_t i = 0; i < list.size(); ++i) {
    // Entries are parsed one at a time so that the error can name the line of the bad one. The
    // parsed set is dropped; the configuration keeps the text.
    if (auto parsed = platform::IPSet::Parse({list[i]}); !parsed) {
      return Fail(fmt::format("yaml: line {}: TrustedProxies: {}", n[i].Mark().line + 1,
                              parsed.error().message()));
    }
  }
  // Assigned only after every entry has passed. An empty list is still a set value, unlike the
  // reset for null above.
  c.TrustedProxies = std::move(list);
  return {};
}

// "host:port" with a port; the host may be left out (every interface).
Status DecodeAdmin(const YAML::Node& n, Configuration& c) {
  std::string addr;
  if (auto st = yamldecode::Text(n, addr); !st) return st;
  // Only the form is checked here. Whether the port is already taken by a route has to wait until
  // the whole file is read, because Routes may come after Admin.
  if (!addr.empty() && !IsAdminAddress(addr)) {
    return Fail(fmt::format("yaml: line {}: Admin: {} is not a host:port address",
                            n.Mark().line + 1, platform::Quote(addr)));
  }
  c.Admin = std::move(addr);
  return {};
}

Status DecodeIoThreads(const YAML::Node& n, Configuration& c) {
  int64_t count = 0;
  if (auto st = yamldecode::Int64(n, count); !st) return st;
  // Both ends are allowed, so 0 is a valid value.
  if (count < 0 || count > Configuration::kMaxIoThreads) {
    return Fail(fmt::format("yaml: line {}: IoThreads: {} is not between 0 and {}", n.Mark().line + 1,
                            count, Configuration::kMaxIoThreads));
  }
  c.IoThreads = count;
  return {};
}

// "strict" or "balanced", in any case; a null value is the key left out.
Status DecodeDetection(const YAML::Node& n, Configuration& c) {
  std::string text;
  if (auto st = yamldecode::Text(n, text); !st) return st;
  // Trimmed and lowered for the comparison, so " Balanced " selects kBalanced; the error quotes
  // the text as it was written.
  const std::string word = platform::ToLowerASCII(platform::TrimSpace(text));
  if (word.empty() || word == "strict") {
    c.Detection = DetectionProfile::kStrict;
  } else if (word == "balanced") {
    c.Detection = DetectionProfile::kBalanced;
  } else {
    return Fail(fmt::format("yaml: line {}: Detection: {} is neither strict nor balanced",
                            n.Mark().line + 1, platform::Quote(text)));
  }
  return {};
}

// To add a configuration key, add a row here: unmarshal looks keys up in this table, and KnownKeys
// takes its spelling suggestions from it. Routes, SkipSanitize and SkipDetection go into Raw
// fields, to be interpreted once the file is read. The on/off keys decoded with OptionalBool
// remember whether they were given at all, which setIndirectParams relies on.
const std::map<std::string, Decoder>& Decoders() {
  namespace d = yamldecode;
  // Built on the first call and then shared; initialisation of a function-local static is
  // thread-safe.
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
      {"CSRFKeyFile", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.CSRFKeyFile); }},
      {"SkipSanitize",
       [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.RawSkipSanitize); }},
      {"SkipDetection",
       [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.RawSkipDetection); }},
      {"DetectOnly", [](Configuration& c, const YAML::Node& n) { return d::Bool(n, c.DetectOnly); }},
      {"Detection", [](Configuration& c, const YAML::Node& n) { return DecodeDetection(n, c); }},
      {"Exclusions",
       [](Configuration& c, const YAML::Node& n) { return DecodeExclusions(n, c.Exclusions); }},
      {"InspectJSON", [](Configuration& c, const YAML::Node& n) { return d::Bool(n, c.InspectJSON); }},
      {"InspectMultipart",
       [](Configuration& c, const YAML::Node& n) { return d::Bool(n, c.InspectMultipart); }},
      {"CaptchaLength", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.CaptchaLength); }},
      {"CaptchaCaseSensitive",
       [](Configuration& c, const YAML::Node& n) { return d::Bool(n, c.CaptchaCaseSensitive); }},
      {"HeaderSizeMB", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.HeaderSizeMB); }},
      {"ReadTimeout", [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.ReadTimeout); }},
      {"WriteTimeout",
       [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.WriteTimeout); }},
      {"IdleTimeout", [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.IdleTimeout); }},
      {"BackendHeaderTimeout",
       [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.BackendHeaderTimeout); }},
      {"ReportLinesPerSecond",
       [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.ReportLinesPerSecond); }},
      {"UploadSizeMB", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.UploadSizeMB); }},
      {"UploadTypes", [](Configuration& c, const YAML::Node& n) { return d::TextMap(n, c.UploadTypes); }},
      {"IP", [](Configuration& c, const YAML::Node& n) { return d::TextListMap(n, c.IP); }},
      {"TrustedProxies", [](Configuration& c, const YAML::Node& n) { return DecodeTrustedProxies(n, c); }},
      {"ProxyProtocol", [](Configuration& c, const YAML::Node& n) { return d::TextList(n, c.ProxyProtocol); }},
      {"GracePeriod", [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.GracePeriod); }},
      {"DrainDelay", [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.DrainDelay); }},
      {"Admin", [](Configuration& c, const YAML::Node& n) { return DecodeAdmin(n, c); }},
      {"TunnelIdleTimeout",
       [](Configuration& c, const YAML::Node& n) { return d::Duration(n, c.TunnelIdleTimeout); }},
      {"MaxTunnels", [](Configuration& c, const YAML::Node& n) { return d::Int64(n, c.MaxTunnels); }},
      {"IoThreads", [](Configuration& c, const YAML::Node& n) { return DecodeIoThreads(n, c); }},
      {"RequestID", [](Configuration& c, const YAML::Node& n) { return d::Bool(n, c.RequestID); }},
      {"AttackLogJSON", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.AttackLogJSON); }},
      {"AccessLogJSON", [](Configuration& c, const YAML::Node& n) { return d::Text(n, c.AccessLogJSON); }},
  };
  return table;
}

// The keys the loader knows, in the order the table lists them.
const std::vector<std::string>& KnownKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& kv : Decoders()) out.push_back(kv.first);
    return out;
  }();
  return keys;
}

// The one key that the example file repeats on purpose.
constexpr const char* kExampleNoteKey = "README";

// The address lists that have a meaning; other names under "IP" are kept
// but nothing reads them.
const std::vector<std::string> kAddressListNames = {"Blacklist", "Whitelist", "Graylist"};

// The number of single-letter insertions, deletions and replacements that turn a into b, so two
// swapped letters count as 2. Only one row of the usual table is kept. If either text is empty,
// the result is the length of the other.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous row's value here. It is saved because it becomes the
      // diagonal of the next column after being overwritten.
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ClosestKey(std::string_view name, const std::vector<std::string>& known) {
  std::string lower = platform::ToLowerASCII(name);
  std::string best;
  size_t bestDistance = std::string::npos;
  for (const auto& candidate : known) {
    size_t d = EditDistance(lower, platform::ToLowerASCII(candidate));
    // The strict comparison keeps the first of several equally close candidates.
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  // Case alone, or a slip of a letter or two in a word long enough that
  // two slips still leave it recognisable.
  size_t allowed = std::min<size_t>(2, lower.size() / 4);
  if (best.empty() || bestDistance > allowed) return "";
  return best;
}

// line is counted from 1, whereas yaml-cpp marks count from 0, so callers add 1.
std::string UnknownKeyNote(std::string_view key, int line, const std::vector<std::string>& known) {
  std::string note = fmt::format("NOTE: CONFIG: unknown key \"{}\" (line {}) ignored", key, line);
  if (auto near = ClosestKey(key, known); !near.empty()) {
    note += fmt::format("; did you mean \"{}\"?", near);
  }
  return note;
}

// Adds notes only and refuses nothing. root is const, so looking up an absent key does not insert
// it into the document.
void Configuration::noteUnknownNestedKeys(const YAML::Node& root) {
  for (const char* rules : {"SkipSanitize", "SkipDetection"}) {
    const YAML::Node node = root[rules];
    if (!node || !node.IsMap()) continue;
    for (const auto& kv : node) {
      // An empty scope from SkipRuleScope marks a name it does not know; the known ones need no
      // note.
      if (!kv.first.IsScalar() || !SkipRuleScope(kv.first.Scalar()).empty()) continue;
      loadNotes.push_back(fmt::format(
          "NOTE: CONFIG: {} scope \"{}\" (line {}) ignored: the scopes are URL (or GET), FORM "
          "(or POST) and COOKIE",
          rules, kv.first.Scalar(), kv.first.Mark().line + 1));
    }
  }
  const YAML::Node ip = root["IP"];
  if (!ip || !ip.IsMap()) return;
  for (const auto& kv : ip) {
    if (!kv.first.IsScalar()) continue;
    const std::string& name = kv.first.Scalar();
    if (std::find(kAddressListNames.begin(), kAddressListNames.end(), name) !=
        kAddressListNames.end()) {
      continue;
    }
    // The "IP: " prefix is put on both the name and the candidates, so the suggestion shows where
    // the list belongs. It adds no distance, but its four characters count towards the length, so
    // even a short name is allowed one slip.
    loadNotes.push_back(UnknownKeyNote("IP: " + name, kv.first.Mark().line + 1, [&] {
      std::vector<std::string> known;
      for (const auto& n : kAddressListNames) known.push_back("IP: " + n);
      return known;
    }()));
  }
}

// Writes straight into this object and may stop halfway, leaving some keys set. LoadFromFile
// therefore calls it on a fresh object that is thrown away on failure.
Status Configuration::unmarshal(std::string_view data, EmptyFile empty) {
  bool renamedPorts = false;
  std::string text = ConvertConfigText(data, &renamedPorts);
  if (renamedPorts) Log().Print("NOTE: Rename param [Ports:] to [Routes:]. [Ports:] is deprecated.");
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) {
      // A file that is empty or holds only comments has no root value. The caller chooses whether
      // that means a configuration with nothing set or an error.
      if (empty == EmptyFile::kLoad) return {};
      return Fail("empty configuration file");
    }
    if (!root.IsMap()) {
      return Fail(fmt::format("yaml: line {}: cannot unmarshal {} into the configuration",
                              root.Mark().line + 1, root.IsSequence() ? "!!seq" : "!!str"));
    }
    const auto& decoders = Decoders();
    for (const auto& kv : root) {
      // Keys are matched exactly; anything that is not a known text key is
      // ignored, and named once in the notes of this load.
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      auto it = decoders.find(key);
      if (it == decoders.end()) {
        if (key == kExampleNoteKey) continue;
        std::string note = UnknownKeyNote(key, kv.first.Mark().line + 1, KnownKeys());
        // An address list written at the top level instead of under "IP".
        if (ClosestKey(key, KnownKeys()).empty()) {
          if (auto list = ClosestKey(key, kAddressListNames); !list.empty()) {
            note += fmt::format("; did you mean \"{}\" under \"IP\"?", list);
          }
        }
        loadNotes.push_back(std::move(note));
        continue;
      }
      if (auto st = it->second(*this, kv.second); !st) {
        // Wraps the decoder's message, which does not always name the key itself.
        return Fail(fmt::format("{} (key \"{}\")", st.error().message(), key));
      }
    }
    noteUnknownNestedKeys(root);
    // Done after the loop because the file may give Admin and Routes in either order. The routes
    // are parsed into a local object just for this check.
    if (!Admin.empty()) {
      zolt::Routes routes;
      routes.Parse(RawRoutes);
      if (auto st = CheckAdminAgainstRoutes(Admin, routes); !st) return st;
    }
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  return {};
}

// Each entry has to name a front address that Routes really has, so a mistyped one refuses the
// file instead of being passed over. The routes are parsed locally because the Routes member is
// filled only in setIndirectParams.
Status Configuration::loadProxyProtocol() {
  proxyProtocolFronts.clear();
  if (ProxyProtocol.empty()) return {};
  zolt::Routes routes;
  routes.Parse(RawRoutes);
  for (const auto& entry : ProxyProtocol) {
    auto front = zolt::Routes::FrontAddress(entry);
    if (!front || !routes.frontAddrs.contains(*front)) {
      return Fail(fmt::format("ProxyProtocol: \"{}\" is not a front address of Routes", entry));
    }
    // Stores the form returned by FrontAddress, not the text of the file, since that is the form
    // found among the routes.
    proxyProtocolFronts.push_back(*front);
  }
  return {};
}

// The comparison is exact, so frontAddr must be in the form that Routes::FrontAddress returns.
bool Configuration::UsesProxyProtocol(const std::string& frontAddr) const {
  return std::find(proxyProtocolFronts.begin(), proxyProtocolFronts.end(), frontAddr) !=
         proxyProtocolFronts.end();
}

void Configuration::setIndirectParams() {
  // A new object each time, so whoever still holds the previous Routes pointer keeps an unchanged
  // table.
  Routes = std::make_shared<zolt::Routes>();
  Routes->Parse(RawRoutes);
  // These defaults apply only when the key was left out: certificates are verified, and HTTPS and
  // automatic certificates are on. An explicit false in the file is kept.
  InsecureSkipVerify = PInsecureSkipVerify.value_or(false);
  AlwaysHTTPS = PAlwaysHTTPS.value_or(true);
  AutoCert = PAutoCert.value_or(true);
}

std::vector<std::string> Configuration::uploadExtensions() const {
  std::vector<std::string> exts;
  for (const auto& kv : UploadTypes) exts.push_back(kv.first);
  return exts;
}

namespace {

// Looks for a rule "scope:name" without building that string. Scope "FORM" and name "text" match
// the 9 characters of "FORM:text", 4 + 1 + 4. The length test comes first and guarantees that the
// index of the colon is in range. Case matters.
bool ListsField(const std::vector<std::string>& rules, std::string_view scope,
                std::string_view name) {
  for (const auto& rule : rules) {
    if (rule.size() == scope.size() + 1 + name.size() && rule.starts_with(scope) &&
        rule[scope.size()] == ':' && std::string_view(rule).substr(scope.size() + 1) == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

// True unless a rule exempts the field, so without any rules every field is inspected.
// ShouldSanitize works the same way on its own list.
bool Configuration::ShouldDetect(std::string_view scope, std::string_view name) const {
  return skipDetection.empty() || !ListsField(skipDetection, scope, name);
}

bool Configuration::ShouldSanitize(std::string_view scope, std::string_view name) const {
  return skipSanitize.empty() || !ListsField(skipSanitize, scope, name);
}

// Protection is off when the secret is empty or a dash. The last form is a dash with the quote
// characters still part of the value.
bool Configuration::IsCSRF() const {
  return !(CSRFSecret == "-" || CSRFSecret.empty() || CSRFSecret == "\"-\"");
}

}  // namespace zolt
