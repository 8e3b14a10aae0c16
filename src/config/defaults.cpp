#include <thread>

#include "config/configuration.h"
#include "csrf/key_file.h"
#include "detect/sample_catalogue.h"
#include "log/log_manager.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace zolt {

namespace {

}  // namespace

std::string SkipRuleScope(std::string_view word) {
  std::string scope = platform::ToUpperASCII(platform::TrimSpace(word));
  if (!scope.empty() && scope.back() == 'S') scope.pop_back();
  if (scope == "POST") scope = "FORM";
  if (scope == "GET") scope = "URL";
  if (scope != "URL" && scope != "FORM" && scope != "COOKIE") return "";
  return scope;
}

namespace {

// Turns a raw skip-rule map (scope word -> comma-separated field names) into
// "SCOPE:name" entries appended to target.
void NormalizeSkipRules(const StringMap& raw, std::vector<std::string>& target) {
  std::vector<std::string> list;
  for (const auto& [word, names] : raw) {
    std::string scope = SkipRuleScope(word);
    if (scope.empty()) continue;
    for (const auto& part : platform::Split(names, ",")) {
      std::string name(platform::TrimSpace(part));
      if (name.empty()) continue;
      std::string entry = scope + ":" + name;
      if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
    }
  }
  target.insert(target.end(), list.begin(), list.end());
}

}  // namespace

void Configuration::SetIndirectsAndDefaults() {
  setIndirectParams();
  setDefaults();
}

void Configuration::setDefaults() {
  // HTTPS redirection needs a second front address and a TLS domain.
  if (!Routes || Routes->Len() < 2) AlwaysHTTPS = false;
  if (AlwaysHTTPS && (!Routes || Routes->domainsSSL.empty())) AlwaysHTTPS = false;
  // The longest request target.
  if (URLLength < 1) URLLength = 250;
  if (GracePeriod.count() == 0) GracePeriod = kDefaultGracePeriod;
  // The configured text only switches CSRF on; the secret is the key file's
  // when there is one, else fresh at every load.
  if (CSRFSecret.empty()) CSRFSecret = "-";
  if (CSRFSecret != "-") {
    CSRFSecret = csrfKey.empty() ? platform::RandStringBytesMaskImprSrc(32) : csrfKey;
  }
  // The CSRF form field and cookie name.
  if (CSRFField.empty()) CSRFField = "zolt-CSRF";
  // The skip rules in the form the checks look them up.
  NormalizeSkipRules(RawSkipSanitize, skipSanitize);
  NormalizeSkipRules(RawSkipDetection, skipDetection);
  // The captcha length; a negative value is kept.
  if (CaptchaLength == 0) CaptchaLength = 6;
  // The methods a request may use.
  if (Methods.empty()) Methods = {"GET", "POST", "HEAD"};
  // The header limit and the upload limit, in megabytes.
  if (HeaderSizeMB < 1) HeaderSizeMB = 1;
  if (UploadSizeMB < 1) UploadSizeMB = 5;
  // The time limits.
  using std::chrono::seconds;
  if (ReadTimeout.count() == 0) ReadTimeout = seconds(5);
  if (WriteTimeout.count() == 0) WriteTimeout = seconds(10);
  if (IdleTimeout.count() == 0) IdleTimeout = seconds(30);
  if (BackendHeaderTimeout.count() == 0) BackendHeaderTimeout = seconds(5);
  // Upgraded connections: longer than the heartbeat of common WebSocket
  // libraries, and a bound on how many the process holds.
  if (TunnelIdleTimeout.count() <= 0) TunnelIdleTimeout = kDefaultTunnelIdleTimeout;
  if (MaxTunnels <= 0) MaxTunnels = kDefaultMaxTunnels;
  // Attack and suspect lines a second; a negative value (no limit) is kept.
  if (ReportLinesPerSecond == 0) ReportLinesPerSecond = LogManager::kDefaultReportLinesPerSecond;
  // The upload types. Extensions get their leading dot; the pass visits the keys as they were.
  if (UploadTypes.empty()) {
    UploadTypes.set(".jpg", "image/jpg, image/jpeg, image/pjpeg");
    UploadTypes.set(".jpeg", "image/jpg, image/jpeg, image/pjpeg");
    UploadTypes.set(".png", "image/png");
    UploadTypes.set(".gif", "image/gif");
  }
  {
    std::vector<std::string> keys;
    for (const auto& kv : UploadTypes) keys.push_back(kv.first);
    for (const auto& key : keys) {
      if (platform::HasPrefix(key, ".")) continue;
      std::string value = *UploadTypes.get(key);
      UploadTypes.erase(key);
      UploadTypes.set("." + key, value);
    }
  }
  // The address lists.
  if (IP.empty()) {
    IP.set("Whitelist", {"127.0.0.1", "127.0.0.2"});
    IP.set("Graylist", {"127.0.0.3"});
    IP.set("Blacklist", {"127.0.0.4"});
  }
  // The peers whose X-Forwarded-For is believed; the entries were checked
  // when the file was read.
  if (auto set = platform::IPSet::Parse(TrustedProxies.value_or(platform::IPSet::PrivateRanges()))) {
    trustedProxies = std::move(*set);
  }
  // The log files: each missing key separately; a present key keeps its value.
  for (const auto& [key, file] : std::vector<std::pair<std::string, std::string>>{
           {"All", "all.log"}, {"Errors", "all.log"}, {"Injections", "injections.log"},
           {"Sanitized", "all.log"}}) {
    if (!Logs.contains(key)) Logs.set(key, file);
  }
  // The example file, written while the samples merge.
  // A check of the file writes nothing.
  std::thread exampleWriter;
  if (!checkOnly) exampleWriter = startExampleWriter();
  // The sample catalogue with the configured additions and removals.
  MergeAllSamples();
  if (exampleWriter.joinable()) exampleWriter.join();
}

platform::Status Configuration::loadCSRFKey(bool createIfMissing) {
  if (CSRFKeyFile.empty()) return {};
  // The same test setDefaults makes: any text but "-" switches CSRF on.
  if (CSRFSecret.empty() || CSRFSecret == "-") {
    Log().Printf("NOTE: CSRFKeyFile [{}] is unused: CSRF protection is off (CSRFSecret)",
                 CSRFKeyFile);
    return {};
  }
  if (checkOnly && platform::StatFile(CSRFKeyFile) == platform::FileState::Missing) {
    loadNotes.push_back(fmt::format(
        "NOTE: CSRFKeyFile [{}] does not exist: zolt creates it when it starts", CSRFKeyFile));
    return {};
  }
  auto key = csrf::LoadKeyFile(CSRFKeyFile, createIfMissing);
  if (!key) return platform::Fail(key.error().wrap("CSRFKeyFile"));
  csrfKey = std::move(*key);
  return {};
}

void Configuration::MergeAllSamples() {
  SampleConfig lists{SimpleAdd, SimpleRemove, Add, Remove, Exceptions, Detection};
  auto catalogue = MergeSamples(lists);
  SimpleRemove = std::move(lists.SimpleRemove);
  Remove = std::move(lists.Remove);
  PublishCatalogue(std::move(catalogue));
}

std::thread Configuration::startExampleWriter() const {
  // The writer needs only two values, final by now; it gets its own copy so
  // that it never touches a record that may be published meanwhile.
  Configuration snapshot;
  snapshot.AlwaysHTTPS = AlwaysHTTPS;
  snapshot.URLLength = URLLength;
  return std::thread(
      [snapshot = std::move(snapshot)]() { snapshot.WriteToFile(kExampleConfigFile); });
}

}  // namespace zolt
