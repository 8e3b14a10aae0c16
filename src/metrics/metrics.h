// The process-wide metrics: counters, gauges and histograms that the proxy,
// the configuration watcher and the certificate side feed, and the text an
// admin listener serves. Counting is always on; every hot-path update is a
// relaxed atomic on a slot chosen by a small enum or by an index built when
// a listener starts, so a request takes no lock here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/exposition.h"

namespace zolt::metrics {

// Request methods with a series of their own; everything else is "other".
enum class Method { kGET, kHEAD, kPOST, kPUT, kDELETE, kPATCH, kOPTIONS, kOther, kCount };
Method MethodOf(std::string_view method);
std::string_view MethodName(Method m);

// The vectors the checks report a finding under; an unknown one is "other".
enum class Vector { kURL, kMETHOD, kUA, kFORM, kCOOKIE, kUPLOAD, kDOMAIN, kCSRF, kOther, kCount };
Vector VectorOf(std::string_view vector);
std::string_view VectorName(Vector v);

// The kinds of finding: the sample sets of the catalogue and the fixed
// scopes of the checks that need no detector; an unknown one is "other".
enum class Scope {
  kSIMPLE, kHTML, kCLI, kSQL, kSRC, kWINDOWS,
  kLENGTH, kMETHOD, kEXT, kMIMETYPE, kSIZE, kIP, kDOMAIN, kCSRF,
  kOther, kCount
};
Scope ScopeOf(std::string_view scope);
std::string_view ScopeName(Scope s);

// Why a backend call failed.
enum class BackendError { kDial, kTimeout, kTLS, kReset, kOther, kCount };
// The kind of a backend client's error text: a TLS handshake or
// verification failure is tls; any deadline (of the dial included) is
// timeout; a connection that could not be made is dial; a connection the
// backend closed or reset is reset.
BackendError ClassifyBackendError(std::string_view message);
std::string_view BackendErrorName(BackendError e);

// Why a request was refused (answered without going to the backend, or,
// on the response side, sent without its body). Every refused request
// counts once, under one reason.
enum class Refusal {
  kBadRequest,         // a request head the server cannot read (400, 501)
  kHeaderTooLarge,     // a request head over the header limit (431)
  kBadChunked,         // a request body whose chunked framing is broken (400)
  kBodyTooSlow,        // the read deadline cut the request body (408)
  kBodyNotAllowed,     // a declared body on a method that carries none
  kFormTooLarge,       // a form or JSON body over the form limit
  kBadForm,            // a form body or query that does not decode
  kBadUpload,          // an upload whose multipart body cannot be opened
  kUnsupportedCoding,  // a form or upload body in a coding the checks cannot read (415)
  kFinding,            // a finding of the checks (an attack record says which)
  kCSRF,               // no valid CSRF token on an unsafe method
  kUnknownHost,        // no backend serves the host name (404)
  kBlacklisted,        // the client or its peer is on the blacklist
  kAutocertTrigger,    // the certificate manager's own trigger header from outside
  kTunnelsFull,        // MaxTunnels upgraded connections are open (503)
  kLeak,               // a response body with a fatal leak, sent empty
  kBadResponseBody,    // a response body that cannot be unpacked, sent empty
  kCount
};
std::string_view RefusalName(Refusal r);
void CountRefused(Refusal r);

// Status class index 0..4 for 1xx..5xx; anything outside counts as 5xx.
size_t StatusClass(int code);

// Counters that many threads add to: each thread adds in a shard of its
// own (threads beyond kShards share), on cache lines no other shard uses,
// so that counting a request does not move a cache line between
// processors. Reading sums the shards.
class ShardedCounters {
 public:
  static constexpr size_t kShards = 16;
  explicit ShardedCounters(size_t n);
  void Add(size_t i, uint64_t v = 1) {
    at(ThisShard(), i).fetch_add(v, std::memory_order_relaxed);
  }
  uint64_t Sum(size_t i) const;
  size_t size() const { return n_; }

 private:
  struct alignas(64) Line {
    std::array<std::atomic<uint64_t>, 8> v{};
  };
  static size_t ThisShard();
  std::atomic<uint64_t>& at(size_t shard, size_t i) const {
    return lines_[shard * linesPerShard_ + i / 8].v[i % 8];
  }
  size_t n_;
  size_t linesPerShard_;
  std::unique_ptr<Line[]> lines_;
};

// One sharded counter, with the calls of an atomic one.
class Counter {
 public:
  Counter(uint64_t start = 0) : c_(1) {  // NOLINT: reads like the atomic it replaces
    if (start) c_.Add(0, start);
  }
  void fetch_add(uint64_t v, std::memory_order) { c_.Add(0, v); }
  uint64_t load(std::memory_order) const { return c_.Sum(0); }

 private:
  ShardedCounters c_;
};

// A histogram with the fixed duration buckets.
class DurationHistogram {
 public:
  void Observe(std::chrono::nanoseconds d);
  HistogramValues Read() const;

 private:
  // The buckets, then the sum of the observations in nanoseconds.
  static constexpr size_t kSum = kDurationBuckets.size() + 1;
  ShardedCounters counts_{kSum + 1};
};

// The request counts of one front listener, by host, method and status
// class. The host index is built once, from the host names the listener
// serves; any other host is "other".
class ListenerTraffic {
 public:
  ListenerTraffic(std::string listener, const std::vector<std::string>& hosts);
  // host: lower case, without port.
  void Count(std::string_view host, std::string_view method, int status);
  void Write(Exposition& out) const;
  const std::string& Listener() const { return listener_; }

 private:
  static constexpr size_t kMethods = static_cast<size_t>(Method::kCount);
  static constexpr size_t kClasses = 5;
  size_t slot(size_t host, Method m, size_t cls) const {
    return (host * kMethods + static_cast<size_t>(m)) * kClasses + cls;
  }

  struct HostHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string listener_;
  std::vector<std::string> hosts_;  // index order; "other" last
  std::unordered_map<std::string, size_t, HostHash, std::equal_to<>> index_;
  std::unique_ptr<ShardedCounters> counts_;
};

// Registers the traffic counts of a front listener; a later registration
// for the same listener address replaces the earlier one (its series go).
std::shared_ptr<ListenerTraffic> RegisterListener(std::string listener,
                                                  const std::vector<std::string>& hosts);

// One request through a front listener's pipeline, with its answer.
struct RequestOutcome {
  std::string_view host;  // lower case, no port
  std::string_view method;
  int status = 0;
  std::chrono::nanoseconds duration{0};
  uint64_t receivedBytes = 0;
  uint64_t sentBytes = 0;
};
void CountRequest(ListenerTraffic& listener, const RequestOutcome& outcome);

// A finding that refuses the request.
void CountBlocked(std::string_view vector, std::string_view scope);
// A request whose values the sanitizer changed.
void CountSanitised();
// A request with a finding that went on to the backend (monitor mode).
void CountLetThrough();
void CountBackendError(BackendError kind);
void ObserveBackend(std::chrono::nanoseconds d);
void CountReload(bool success, std::chrono::system_clock::time_point at);
// The configuration in force was loaded at this time (the start).
void SetConfigLoaded(std::chrono::system_clock::time_point at);
void CountCertificateRenewal(bool success);
void SetBuildVersion(std::string version);

// Values read when the metrics are written, from whoever owns them.
using GaugeSource = std::function<double()>;
enum class Gauge { kOpenConnections, kOpenTunnels, kCatalogueSamples, kCount };
// Sets (or, with an empty function, removes) the source of a gauge; a gauge
// without a source reads 0.
void SetGaugeSource(Gauge gauge, GaugeSource source);
// The certificates in use: a name each (a configured host name) with the
// end of validity in seconds since the epoch.
using CertificateSource = std::function<std::vector<std::pair<std::string, int64_t>>()>;
void SetCertificateSource(CertificateSource source);

// Everything, in the text exposition format.
std::string Render();

}  // namespace zolt::metrics
