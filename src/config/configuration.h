// The configuration record: every key of zolt.yml, the route table derived
// from it, the resolved optional booleans and the defaults. A record is
// built and completed by one task, then published read-only (see
// SharedConfig); request handling never sees a half-built record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/cert_state.h"
#include "config/exclusions.h"
#include "detect/sample_catalogue.h"
#include "platform/error.h"
#include "platform/ip_set.h"
#include "platform/ordered_map.h"
#include "routes/routes.h"

namespace YAML {
class Node;
}

namespace zolt {

inline constexpr const char* kVersion = "v2.3.5";
inline constexpr const char* kDefaultConfigFile = "zolt.yml";
inline constexpr const char* kExampleConfigFile = "example.zolt.yml";
// A configuration file larger than this is refused rather than parsed.
inline constexpr uint64_t kMaxConfigFileBytes = 16ULL << 20;

using StringMap = platform::OrderedMap<std::string>;
using StringListMap = platform::OrderedMap<std::vector<std::string>>;

class Configuration {
 public:
  std::string version = kVersion;
  bool isDefaults = true;
  std::string path;

  StringMap RawRoutes;                        // "Routes"
  std::shared_ptr<zolt::Routes> Routes;       // built after every load
  StringMap Certs;                            // "Certs"
  std::optional<bool> PInsecureSkipVerify;    // "InsecureSkipVerify"
  bool InsecureSkipVerify = false;
  std::optional<bool> PAlwaysHTTPS;           // "AlwaysHTTPS"
  bool AlwaysHTTPS = false;
  std::optional<bool> PAutoCert;              // "AutoCert"
  bool AutoCert = false;
  std::string ACMEDirectory;  // "ACMEDirectory": empty means the public CA
  std::string ACMETrustPEM;   // "ACMETrustPEM": extra trust anchors for the ACME server
  // certManager, localCertDomains, acmeCertDomains, isAllowedConnectToACME
  std::shared_ptr<CertState> certs = std::make_shared<CertState>();
  int64_t URLLength = 0;
  std::string URLPattern;
  StringMap Logs;
  std::vector<std::string> Methods;
  std::vector<std::string> SimpleAdd;     // "Simple-Add"
  std::vector<std::string> SimpleRemove;  // "Simple-Remove"
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  std::vector<std::string> Exceptions;
  std::string CSRFSecret;
  std::string CSRFField;
  // "CSRFKeyFile": the file holding the CSRF secret ("" keeps the secret
  // random per load); csrfKey is what the load read from it.
  std::string CSRFKeyFile;
  std::string csrfKey;
  StringMap RawSkipSanitize;   // "SkipSanitize"
  StringMap RawSkipDetection;  // "SkipDetection"
  std::vector<std::string> skipSanitize;
  std::vector<std::string> skipDetection;
  // "DetectOnly": the checks run and report, but nothing they find blocks
  // or rewrites a request; the attack and suspect lines say so.
  bool DetectOnly = false;
  // "Detection": "strict" (the default) or "balanced", which asks for code
  // around a sample before it counts; published with the sample catalogue.
  DetectionProfile Detection = DetectionProfile::kStrict;
  // "Exclusions": findings that neither block nor are reported.
  std::vector<Exclusion> Exclusions;
  // "InspectJSON": JSON request bodies are scanned value by value.
  bool InspectJSON = false;
  // "InspectMultipart": the plain fields of uploads are scanned as form fields.
  bool InspectMultipart = false;
  int64_t CaptchaLength = 0;
  bool CaptchaCaseSensitive = false;
  int64_t HeaderSizeMB = 0;
  // Time limits, each 0 until the defaults apply: a whole request, body
  // included ("ReadTimeout", 5 s); a whole response ("WriteTimeout",
  // 10 s); a kept-alive connection between requests ("IdleTimeout", 30 s);
  // a backend's response header after the request was sent
  // ("BackendHeaderTimeout", 5 s).
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
  std::chrono::milliseconds IdleTimeout{0};
  std::chrono::milliseconds BackendHeaderTimeout{0};
  // "ReportLinesPerSecond": attack and suspect lines each of the two
  // channels writes in a second; the rest of that second are counted. 0
  // takes the default, a negative value means no limit.
  int64_t ReportLinesPerSecond = 0;
  int64_t UploadSizeMB = 0;
  StringMap UploadTypes;
  StringListMap IP;
  // "GracePeriod": how long a stop by SIGTERM or SIGINT lets the requests
  // in flight finish before it cuts them; 0 takes the default.
  std::chrono::milliseconds GracePeriod{0};
  // "DrainDelay": how long a graceful stop answers 503 on /healthz while
  // the listeners still serve as usual, before they close; 0 (the default)
  // closes them at once.
  std::chrono::milliseconds DrainDelay{0};
  static constexpr std::chrono::milliseconds kDefaultGracePeriod{10000};
  // "Admin": "host:port" of the admin listener (metrics and health); empty
  // means none.
  std::string Admin;
  // "TunnelIdleTimeout": how long an upgraded (WebSocket) connection may
  // pass no byte either way before it is closed; 0 until the defaults
  // apply (5 min). "MaxTunnels": upgraded connections open at once in the
  // process; 0 until the defaults apply (1024).
  std::chrono::milliseconds TunnelIdleTimeout{0};
  int64_t MaxTunnels = 0;
  static constexpr std::chrono::milliseconds kDefaultTunnelIdleTimeout{300000};
  static constexpr int64_t kDefaultMaxTunnels = 1024;
  // "IoThreads": the threads that serve connections; 0 (the default) means
  // one per processor of the machine.
  int64_t IoThreads = 0;
  static constexpr int64_t kMaxIoThreads = 256;

  // "RequestID": every request gets an ID (kept from a trusted proxy's
  // "X-Request-Id", else a new random one) that the backend, the blocking
  // page and the JSON logs all show. Off, the page shows a request number.
  bool RequestID = false;
  // "AttackLogJSON", "AccessLogJSON": files of one JSON object a line, for
  // every finding and for every request; "" writes none.
  std::string AttackLogJSON;
  std::string AccessLogJSON;
  // The name of the detection profile in force, as the JSON findings say it.
  std::string_view DetectionProfileName() const {
    return Detection == DetectionProfile::kBalanced ? "balanced" : "strict";
  }

  // "TrustedProxies": the peers whose X-Forwarded-For is believed; absent
  // means loopback and the private ranges. Parsed into trustedProxies with
  // the defaults; a record that never had its defaults trusts nobody.
  std::optional<std::vector<std::string>> TrustedProxies;
  platform::IPSet trustedProxies;

  // "ProxyProtocol": the front addresses, as Routes writes them, whose
  // connections come from a load balancer that opens each with a PROXY
  // protocol header; proxyProtocolFronts holds them as the route table
  // names its listeners (checked at load: each names a front address).
  std::vector<std::string> ProxyProtocol;
  std::vector<std::string> proxyProtocolFronts;
  bool UsesProxyProtocol(const std::string& frontAddr) const;

  // Set for a check of the file (zolt -t): the load and the defaults write
  // no file (no example file, no move of ".zolt").
  bool checkOnly = false;
  // What the last load accepted but an operator wants to know: each unknown
  // key, once, with the closest known one. Logged by the load.
  std::vector<std::string> loadNotes;

  // Loads path ("" means zolt.yml) and applies the defaults. A failed load
  // leaves isDefaults true; the caller decides what to do with that.
  static std::shared_ptr<Configuration> NewConfiguration(std::string path);

  // What a file without a single setting (empty, blank, comments only)
  // gives: a record of defaults at start-up. A reload refuses it, since a
  // file that is being rewritten in place is empty for a moment.
  enum class EmptyFile { kLoad, kRefuse };

  // Reads and parses path into this record. On failure logs
  // "ERR: CONFIG: %v", sets isDefaults and leaves every other field as it was.
  platform::Status LoadFromFile(const std::string& path, EmptyFile empty = EmptyFile::kLoad);
  // The three text conversions, then the YAML reader, into this record.
  platform::Status unmarshal(std::string_view data, EmptyFile empty = EmptyFile::kLoad);

  // With CSRF on and CSRFKeyFile set, reads the key file into csrfKey,
  // creating it when missing and createIfMissing; with CSRF off, notes on
  // the general channel that the file is unused. The error names the key
  // and the file.
  platform::Status loadCSRFKey(bool createIfMissing);
  // Reads ProxyProtocol into proxyProtocolFronts; an entry that names no
  // front address of Routes is an error.
  platform::Status loadProxyProtocol();

  void SetIndirectsAndDefaults();
  void setIndirectParams();
  void setDefaults();
  // Builds the merged sample catalogue and exception list from the built-in
  // sets and this record's five sample lists, and publishes them together.
  // Extends SimpleRemove and Remove by the exception list.
  void MergeAllSamples();

  bool IsDefaultParams() const { return isDefaults; }
  bool HaveSSL() const { return Routes && !Routes->domainsSSL.empty(); }
  bool IsCSRF() const;
  // Whether the skip rules leave field name of scope ("URL", "FORM" or
  // "COOKIE") to detection, respectively to the sanitizer. Names are
  // compared exactly.
  bool ShouldDetect(std::string_view scope, std::string_view name) const;
  bool ShouldSanitize(std::string_view scope, std::string_view name) const;
  // The extensions of UploadTypes, leading dot included.
  std::vector<std::string> uploadExtensions() const;

  // Writes the start-up report to standard output.
  void Print() const;

  // The example configuration file's text, carrying AlwaysHTTPS and URLLength.
  std::string String() const;
  // Writes String() to name (relative to the working directory); silent on
  // failure, logs "Config example file created: %v" on success.
  void WriteToFile(const std::string& name) const;

 private:
  // Names the keys under "IP" that are none of the three address lists.
  void noteUnknownNestedKeys(const YAML::Node& root);
  // Starts the example-file writer on a thread of its own; the caller
  // joins it.
  std::thread startExampleWriter() const;
};

// The text conversions applied before parsing (exposed for tests): tabs to
// four blanks, the old "Ports:" key, and quoting of bracketed route keys.
// Sets *renamedPorts when "Ports:" was replaced.
std::string ConvertConfigText(std::string_view text, bool* renamedPorts);

// The known key nearest to name: one that differs in case only, or by a
// letter or two; "" when none is near.
std::string ClosestKey(std::string_view name, const std::vector<std::string>& known);
// The note of an unknown key, with the closest known one when there is one.
std::string UnknownKeyNote(std::string_view key, int line, const std::vector<std::string>& known);

// The scope a skip rule's word names ("URL", "FORM" or "COOKIE"; plurals
// and the words GET and POST included), "" for a word that names none.
std::string SkipRuleScope(std::string_view word);

// The example file's text for the two values it carries.
std::string ExampleFileText(bool alwaysHTTPS, int64_t urlLength);

}  // namespace zolt
