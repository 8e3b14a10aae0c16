/*
 * Keeps the metrics of the whole process in one Store and renders them as text. The counting
 * functions turn names into enum indexes and add to sharded atomics without a lock; CountRequest
 * feeds both the listener's own traffic counts and the process totals. Listeners, gauge sources,
 * the certificate source and the version sit behind a mutex instead. Render copies those out under
 * the lock, releases it, then reads the counters and calls the sources while it writes family
 * after family.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <mutex>

namespace zolt::metrics {

namespace {

// Relaxed order is enough because no counter announces other data to a reader. One rendering may
// therefore show one counter already raised and a related one not yet.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// The position of a name is the value of its enumerator, here and in the tables below, so both
// must change together. A name too few still compiles and leaves an empty string at the end.
constexpr std::array<std::string_view, static_cast<size_t>(Method::kCount)> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "other"};
constexpr std::array<std::string_view, static_cast<size_t>(Vector::kCount)> kVectorNames = {
    "URL", "METHOD", "UA", "FORM", "COOKIE", "UPLOAD", "DOMAIN", "CSRF", "other"};
constexpr std::array<std::string_view, static_cast<size_t>(Scope::kCount)> kScopeNames = {
    "SIMPLE", "HTML", "CLI",  "SQL",      "SRC",  "WINDOWS", "LENGTH", "METHOD",
    "EXT",    "MIMETYPE", "SIZE", "IP", "DOMAIN", "CSRF",    "other"};
constexpr std::array<std::string_view, static_cast<size_t>(BackendError::kCount)> kBackendErrorNames =
    {"dial", "timeout", "tls", "reset", "other"};
// This table does not end in "other", so Lookup must not be used with it: an unknown name would
// come back as the last real reason.
constexpr std::array<std::string_view, static_cast<size_t>(Refusal::kCount)> kRefusalNames = {
    "bad_request",  "header_too_large", "bad_chunked", "body_too_slow",   "body_not_allowed",
    "form_too_large", "bad_form",       "bad_upload",  "unsupported_coding", "finding",
    "csrf",         "unknown_host",     "blacklisted", "autocert_trigger", "tunnels_full",
    "leak",         "bad_response_body"};
constexpr std::array<std::string_view, 5> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Finds the enumerator by the position of the name. The match is exact, case included: "PUT" gives
// index 3, while "put" and "TRACE" both fall to the last index, 7.
template <class E, size_t N>
E Lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  // The last name is "other", which no caller reports as such.
  for (size_t i = 0; i + 1 < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return static_cast<E>(N - 1);
}

// The counters in the upper part are atomics, used without mu. The members declared after mu may
// be touched only while holding it.
struct Store {
  // A table flattened to one row of scopes per vector, 9 * 15 = 135 slots. CountBlocked and Render
  // must compute the same index, vector * 15 + scope.
  ShardedCounters blocked{static_cast<size_t>(Vector::kCount) * static_cast<size_t>(Scope::kCount)};
  Counter sanitised{0};
  std::array<Counter, static_cast<size_t>(Refusal::kCount)> refused{};
  Counter letThrough{0};
  std::array<Counter, static_cast<size_t>(BackendError::kCount)> backendErrors{};
  DurationHistogram requestDuration;
  DurationHistogram backendDuration;
  Counter receivedBytes{0};
  Counter sentBytes{0};
  Counter reloadsOK{0};
  Counter reloadsFailed{0};
  // A plain atomic, since this value is replaced and not added to; a sharded counter can only sum.
  std::atomic<int64_t> lastReloadSuccess{0};
  Counter renewalsOK{0};
  Counter renewalsFailed{0};

  // What follows changes at start-up, at a reload or at a registration.
  std::mutex mu;
  std::vector<std::shared_ptr<ListenerTraffic>> listeners;
  std::array<GaugeSource, static_cast<size_t>(Gauge::kCount)> gauges;
  CertificateSource certificates;
  std::string version;
};

// The store is built at the first call, from whichever thread that comes; the language runs the
// initialisation of a local static just once.
Store& S() {
  // Never destroyed: request tasks may count while the process exits.
  static Store* store = new Store;
  return *store;
}

}  // namespace

Method MethodOf(std::string_view method) { return Lookup<Method>(kMethodNames, method); }
std::string_view MethodName(Method m) { return kMethodNames[static_cast<size_t>(m)]; }
Vector VectorOf(std::string_view vector) { return Lookup<Vector>(kVectorNames, vector); }
std::string_view VectorName(Vector v) { return kVectorNames[static_cast<size_t>(v)]; }
Scope ScopeOf(std::string_view scope) { return Lookup<Scope>(kScopeNames, scope); }
std::string_view ScopeName(Scope s) { return kScopeNames[static_cast<size_t>(s)]; }
std::string_view RefusalName(Refusal r) { return kRefusalNames[static_cast<size_t>(r)]; }
void CountRefused(Refusal r) { S().refused[static_cast<size_t>(r)].fetch_add(1, kRelaxed); }
std::string_view BackendErrorName(BackendError e) {
  return kBackendErrorNames[static_cast<size_t>(e)];
}

// Sorts by words in the text, so the order of the tests decides when several match. "tls:
// handshake timeout" is kTLS, "dial tcp: i/o timeout" is kTimeout, and "dial tcp: connection
// reset" is kDial because the dial test comes before the reset words. The search is
// case-sensitive, and text without a known word is kOther.
BackendError ClassifyBackendError(std::string_view message) {
  auto has = [message](std::string_view word) { return message.find(word) != std::string_view::npos; };
  if (message.starts_with("tls:") || has(": tls:") || has("certificate") || has("handshake")) {
    return BackendError::kTLS;
  }
  if (has("timeout") || has("timed out")) return BackendError::kTimeout;
  if (message.starts_with("dial tcp")) return BackendError::kDial;
  if (has("reset") || has("end of stream") || has("EOF") || has("Broken pipe") ||
      has("broken pipe") || has("closed")) {
    return BackendError::kReset;
  }
  return BackendError::kOther;
}

// 404 gives 404 / 100 - 1 = 3, the index of "4xx"; 0 or 700 gives 4. The result is always a valid
// index into kClassNames.
size_t StatusClass(int code) {
  if (code < 100 || code >= 600) return 4;
  return static_cast<size_t>(code / 100 - 1);
}

// Rounds up to whole lines of 8 counters, so two shards never share one: 135 counters take 17
// lines per shard, 272 in all. Even a single counter takes 16 lines, or 1024 bytes. linesPerShard_
// must stay declared before lines_, whose size is computed from it. The counters start at zero.
ShardedCounters::ShardedCounters(size_t n)
    : n_(n), linesPerShard_((n + 7) / 8), lines_(std::make_unique<Line[]>(kShards * linesPerShard_)) {}

// Each thread draws a number at its first count and keeps that shard for every ShardedCounters
// object. The 17th thread wraps round to shard 0; sharing costs speed but loses no count, as the
// additions are atomic.
size_t ShardedCounters::ThisShard() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, kRelaxed) % kShards;
  return mine;
}

// The shards are read one after the other, so additions made meanwhile may or may not be included.
uint64_t ShardedCounters::Sum(size_t i) const {
  uint64_t sum = 0;
  for (size_t shard = 0; shard < kShards; ++shard) sum += at(shard, i).load(kRelaxed);
  return sum;
}

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned it would add an enormous number to the
  // sum.
  const int64_t ns = std::max<int64_t>(d.count(), 0);
  const double seconds = static_cast<double>(ns) / 1e9;
  // Bounds are inclusive, as "le" demands: 5 ms stops at index 2, the bucket of 0.005. 12 s passes
  // all 13 bounds and ends at index 13, the +Inf bucket.
  size_t i = 0;
  while (i < kDurationBuckets.size() && seconds > kDurationBuckets[i]) ++i;
  counts_.Add(i);
  // The sum is kept in whole nanoseconds so that it fits the same integer counters as the buckets;
  // Read turns it back into seconds.
  counts_.Add(kSum, static_cast<uint64_t>(ns));
}

HistogramValues DurationHistogram::Read() const {
  HistogramValues v;
  v.bounds.assign(kDurationBuckets.begin(), kDurationBuckets.end());
  // Slots 0 to 13 are the 13 bounded buckets and +Inf; slot 14, kSum, holds the sum and must stay
  // out of the counts. Buckets and sum are read separately, so an observation in progress may show
  // in one and not yet in the other.
  for (size_t i = 0; i < kSum; ++i) v.counts.push_back(counts_.Sum(i));
  v.sum = static_cast<double>(counts_.Sum(kSum)) / 1e9;
  return v;
}

// Gives each distinct host an index and appends "other" last. The hosts a, b, a give a = 0, b = 1
// and other = 2, hence 3 * 8 * 5 = 120 counters. A configured host called "other" is skipped, as
// it would otherwise produce a second series with the same labels. The index does not change after
// this, which lets Count read it without a lock.
ListenerTraffic::ListenerTraffic(std::string listener, const std::vector<std::string>& hosts)
    : listener_(std::move(listener)) {
  for (const auto& h : hosts) {
    if (h == "other" || index_.contains(h)) continue;
    index_.emplace(h, hosts_.size());
    hosts_.push_back(h);
  }
  hosts_.push_back("other");
  counts_ = std::make_unique<ShardedCounters>(hosts_.size() * kMethods * kClasses);
}

// Adds one to the slot of host, method and status class. An unlisted host falls to the last index,
// so made-up host names cannot add series. With host index 1, a POST answered with 404 goes to
// slot (1 * 8 + 2) * 5 + 3 = 53. The lookup takes the string_view directly and builds no string.
void ListenerTraffic::Count(std::string_view host, std::string_view method, int status) {
  size_t h = hosts_.size() - 1;
  if (auto it = index_.find(host); it != index_.end()) h = it->second;
  counts_->Add(slot(h, MethodOf(method), StatusClass(status)));
}

// Writes sample lines only; the caller must have opened the zolt_requests_total family, which all
// listeners share.
void ListenerTraffic::Write(Exposition& out) const {
  for (size_t h = 0; h < hosts_.size(); ++h) {
    for (size_t m = 0; m < kMethods; ++m) {
      for (size_t c = 0; c < kClasses; ++c) {
        const uint64_t n = counts_->Sum(slot(h, static_cast<Method>(m), c));
        // Only the series that ever counted: most combinations never do.
        if (n == 0) continue;
        out.Sample("zolt_requests_total",
                   {{"listener", listener_}, {"host", hosts_[h]},
                    {"method", kMethodNames[m]}, {"code", kClassNames[c]}},
                   static_cast<double>(n));
      }
    }
  }
}

std::shared_ptr<ListenerTraffic> RegisterListener(std::string listener,
                                                  const std::vector<std::string>& hosts) {
  auto traffic = std::make_shared<ListenerTraffic>(std::move(listener), hosts);
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  // The earlier entry leaves the list but lives on while someone still holds its pointer. What is
  // counted there from now on is not rendered, and the new entry starts from zero.
  std::erase_if(s.listeners, [&](const auto& l) { return l->Listener() == traffic->Listener(); });
  s.listeners.push_back(traffic);
  return traffic;
}

void CountRequest(ListenerTraffic& listener, const RequestOutcome& o) {
  listener.Count(o.host, o.method, o.status);
  Store& s = S();
  s.requestDuration.Observe(o.duration);
  // Zero is skipped to spare an atomic addition that would change nothing.
  if (o.receivedBytes) s.receivedBytes.fetch_add(o.receivedBytes, kRelaxed);
  if (o.sentBytes) s.sentBytes.fetch_add(o.sentBytes, kRelaxed);
}

void CountBlocked(std::string_view vector, std::string_view scope) {
  const size_t v = static_cast<size_t>(VectorOf(vector));
  const size_t sc = static_cast<size_t>(ScopeOf(scope));
  // Must match the index in Render: FORM (3) with SQL (3) is slot 3 * 15 + 3 = 48.
  S().blocked.Add(v * static_cast<size_t>(Scope::kCount) + sc);
}

void CountSanitised() { S().sanitised.fetch_add(1, kRelaxed); }
void CountLetThrough() { S().letThrough.fetch_add(1, kRelaxed); }
void CountBackendError(BackendError kind) {
  S().backendErrors[static_cast<size_t>(kind)].fetch_add(1, kRelaxed);
}
void ObserveBackend(std::chrono::nanoseconds d) { S().backendDuration.Observe(d); }

namespace {
// Whole seconds, the fraction dropped.
int64_t UnixSeconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}
}  // namespace

void CountReload(bool success, std::chrono::system_clock::time_point at) {
  Store& s = S();
  (success ? s.reloadsOK : s.reloadsFailed).fetch_add(1, kRelaxed);
  // A failed reload is counted but leaves the time of the last successful load in place.
  if (success) s.lastReloadSuccess.store(UnixSeconds(at), kRelaxed);
}

// Sets the same time as a successful reload but does not count as one.
void SetConfigLoaded(std::chrono::system_clock::time_point at) {
  S().lastReloadSuccess.store(UnixSeconds(at), kRelaxed);
}

void CountCertificateRenewal(bool success) {
  Store& s = S();
  (success ? s.renewalsOK : s.renewalsFailed).fetch_add(1, kRelaxed);
}

void SetBuildVersion(std::string version) {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.version = std::move(version);
}

// Render calls a copy of the source after releasing the lock, so the old source may still be
// called shortly after this returns. Whatever it refers to must outlive such a call.
void SetGaugeSource(Gauge gauge, GaugeSource source) {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.gauges[static_cast<size_t>(gauge)] = std::move(source);
}

// As with the gauges, a rendering under way may still call the previous source.
void SetCertificateSource(CertificateSource source) {
  Store& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.certificates = std::move(source);
}

std::string Render() {
  Store& s = S();
  std::vector<std::shared_ptr<ListenerTraffic>> listeners;
  std::array<GaugeSource, static_cast<size_t>(Gauge::kCount)> gauges;
  CertificateSource certificates;
  std::string version;
  {
    // The sources are called without the lock: they take locks of their own.
    std::lock_guard<std::mutex> lock(s.mu);
    // Copying the pointers keeps each listener's counts alive through the writing, even if a
    // registration replaces one meanwhile.
    listeners = s.listeners;
    gauges = s.gauges;
    certificates = s.certificates;
    version = s.version;
  }
  auto gauge = [&gauges](Gauge g) {
    // An empty source must be tested for, as calling it would throw.
    const auto& source = gauges[static_cast<size_t>(g)];
    return source ? source() : 0.0;
  };
  auto count = [](const Counter& c) { return static_cast<double>(c.load(kRelaxed)); };

  Exposition out;
  // Without a version set, the whole family is left out.
  if (!version.empty()) {
    out.Family("zolt_build_info", "gauge", "Always 1; the label names the version of zolt.");
    out.Sample("zolt_build_info", {{"version", version}}, 1);
  }

  out.Family("zolt_requests_total", "counter",
             "Requests answered by the front listeners, by listener, configured host name, "
             "method and status class.");
  // All listeners write under the one heading, because a family may appear only once in the text.
  for (const auto& l : listeners) l->Write(out);

  out.Family("zolt_blocked_requests_total", "counter",
             "Requests refused for a finding, by the vector and scope of the finding.");
  for (size_t v = 0; v < kVectorNames.size(); ++v) {
    for (size_t sc = 0; sc < kScopeNames.size(); ++sc) {
      const double n = static_cast<double>(s.blocked.Sum(v * kScopeNames.size() + sc));
      // Pairs that never occurred are left out, which keeps the 135 possible series down to those
      // in use.
      if (n == 0) continue;
      out.Sample("zolt_blocked_requests_total", {{"vector", kVectorNames[v]}, {"scope", kScopeNames[sc]}},
                 n);
    }
  }

  out.Family("zolt_refused_requests_total", "counter",
             "Requests refused, each once, by the reason; a refusal for a finding counts as "
             "\"finding\" here and by its vector and scope in zolt_blocked_requests_total.");
  // Unlike the blocked pairs, each reason is written even at 0, so its series exists before the
  // first refusal.
  for (size_t r = 0; r < kRefusalNames.size(); ++r) {
    out.Sample("zolt_refused_requests_total", {{"reason", kRefusalNames[r]}}, count(s.refused[r]));
  }

  out.Family("zolt_let_through_requests_total", "counter",
             "Requests with a finding that went on to the backend (monitor mode).");
  out.Sample("zolt_let_through_requests_total", {}, count(s.letThrough));
  out.Family("zolt_sanitised_requests_total", "counter",
             "Requests whose submitted values the sanitizer changed.");
  out.Sample("zolt_sanitised_requests_total", {}, count(s.sanitised));

  out.Family("zolt_backend_errors_total", "counter", "Backend calls that failed, by kind.");
  for (size_t k = 0; k < kBackendErrorNames.size(); ++k) {
    out.Sample("zolt_backend_errors_total", {{"kind", kBackendErrorNames[k]}},
               count(s.backendErrors[k]));
  }

  out.Family("zolt_request_duration_seconds", "histogram",
             "Time from a request's header to its response header being ready.");
  out.Histogram("zolt_request_duration_seconds", {}, s.requestDuration.Read());
  out.Family("zolt_backend_duration_seconds", "histogram",
             "Time of a backend call, to the backend's response header.");
  out.Histogram("zolt_backend_duration_seconds", {}, s.backendDuration.Read());

  out.Family("zolt_open_connections", "gauge", "Client connections open now.");
  out.Sample("zolt_open_connections", {}, gauge(Gauge::kOpenConnections));
  out.Family("zolt_open_tunnels", "gauge", "WebSocket tunnels open now.");
  out.Sample("zolt_open_tunnels", {}, gauge(Gauge::kOpenTunnels));

  out.Family("zolt_received_bytes_total", "counter",
             "Bytes received from clients: request heads and bodies of a known length.");
  out.Sample("zolt_received_bytes_total", {}, count(s.receivedBytes));
  out.Family("zolt_sent_bytes_total", "counter",
             "Bytes sent to clients: response heads and bodies of a known length.");
  out.Sample("zolt_sent_bytes_total", {}, count(s.sentBytes));

  out.Family("zolt_config_reloads_total", "counter", "Reloads of the configuration file, by result.");
  out.Sample("zolt_config_reloads_total", {{"result", "success"}}, count(s.reloadsOK));
  out.Sample("zolt_config_reloads_total", {{"result", "failure"}}, count(s.reloadsFailed));
  out.Family("zolt_config_last_reload_success_timestamp_seconds", "gauge",
             "When the configuration in force was loaded, in seconds since the epoch.");
  // Reads 0 until SetConfigLoaded or a successful reload has stored a time.
  out.Sample("zolt_config_last_reload_success_timestamp_seconds", {},
             static_cast<double>(s.lastReloadSuccess.load(kRelaxed)));

  out.Family("zolt_certificate_expiry_timestamp_seconds", "gauge",
             "End of validity of each certificate in use, by host name, in seconds since the epoch.");
  // Without a source the family keeps its heading and has no samples.
  if (certificates) {
    auto certs = certificates();
    // Pairs sort by name, then by expiry, so the removal of repeated names below keeps the
    // earliest end: ("a", 200) and ("a", 100) leave 100. Two samples with the same name label
    // would break the format.
    std::sort(certs.begin(), certs.end());
    certs.erase(std::unique(certs.begin(), certs.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                certs.end());
    for (const auto& [name, expiry] : certs) {
      out.Sample("zolt_certificate_expiry_timestamp_seconds", {{"name", name}},
                 static_cast<double>(expiry));
    }
  }
  out.Family("zolt_certificate_renewals_total", "counter",
             "Renewals of automatic certificates, by result.");
  out.Sample("zolt_certificate_renewals_total", {{"result", "success"}}, count(s.renewalsOK));
  out.Sample("zolt_certificate_renewals_total", {{"result", "failure"}}, count(s.renewalsFailed));

  out.Family("zolt_catalogue_samples", "gauge", "Samples in the sample catalogue in force.");
  out.Sample("zolt_catalogue_samples", {}, gauge(Gauge::kCatalogueSamples));
  // Moves the text out instead of copying it; out must not be written to afterwards.
  return out.Take();
}

}  // namespace zolt::metrics
