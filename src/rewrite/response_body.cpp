#include "rewrite/response_body.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <unordered_map>

#include <hs.h>
#include <re2/re2.h>

#include "log/log_manager.h"
#include "platform/gofmt.h"
#include "platform/gzip.h"
#include "platform/strings.h"
#include "rewrite/hs_platform.h"
#include "rewrite/leaker.h"

namespace zolt {

using platform::Fail;

namespace {

// The compiled expression for a backend address, made once per address and
// thread: the addresses come from the route table, so the set stays small,
// and the threads serving requests never wait on each other for it.
const RE2& BackendHostPattern(std::string_view backendHost) {
  thread_local std::unordered_map<std::string, std::unique_ptr<RE2>> compiled;
  auto& re = compiled[std::string(backendHost)];
  if (!re) re = std::make_unique<RE2>("(?i)" + RE2::QuoteMeta(backendHost), RE2::Quiet);
  return *re;
}

// A literal scan for one text, made once per text and thread, with its
// scratch space: the runs of backend addresses come from the route table.
class LiteralScanner {
 public:
  explicit LiteralScanner(const std::string& literal) {
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit(literal.data(), 0, literal.size(), HS_MODE_BLOCK, LiteralScanPlatform(),
                       &db_, &err) !=
        HS_SUCCESS) {
      hs_free_compile_error(err);
      db_ = nullptr;
      return;
    }
    if (hs_alloc_scratch(db_, &scratch_) != HS_SUCCESS) scratch_ = nullptr;
  }
  ~LiteralScanner() {
    if (scratch_) hs_free_scratch(scratch_);
    if (db_) hs_free_database(db_);
  }
  LiteralScanner(const LiteralScanner&) = delete;
  LiteralScanner& operator=(const LiteralScanner&) = delete;

  // Whether found(end) is true for the end offset of some occurrence in
  // text (asked in order until it is); nothing when the scan cannot be made.
  template <class Found>
  std::optional<bool> Any(std::string_view text, const Found& found) const {
    if (!db_ || !scratch_ || text.size() > UINT_MAX) return std::nullopt;
    struct Context {
      const Found* found;
      bool hit = false;
    } ctx{&found};
    const auto onMatch = [](unsigned, unsigned long long, unsigned long long to, unsigned,
                            void* context) -> int {
      auto& c = *static_cast<Context*>(context);
      c.hit = (*c.found)(static_cast<size_t>(to));
      return c.hit ? 1 : 0;  // 1 ends the scan
    };
    static const char kEmpty[1] = {};
    const hs_error_t rc = hs_scan(db_, text.empty() ? kEmpty : text.data(),
                                  static_cast<unsigned>(text.size()), 0, scratch_, onMatch, &ctx);
    if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) return std::nullopt;
    return ctx.hit;
  }

 private:
  hs_database_t* db_ = nullptr;
  hs_scratch_t* scratch_ = nullptr;
};

const LiteralScanner& ScannerFor(std::string_view literal) {
  thread_local std::unordered_map<std::string, std::unique_ptr<LiteralScanner>> scanners;
  auto& scanner = scanners[std::string(literal)];
  if (!scanner) scanner = std::make_unique<LiteralScanner>(std::string(literal));
  return *scanner;
}

// What the search for a backend address needs to know of it: worked out
// once per address and thread (a thread serves one route after another,
// and the addresses come from the route table).
struct HostSearch {
  std::string host;
  // Non-ASCII, "k" or "s": only the expression can tell.
  bool always = false;
  // The longest run of the address without letters.
  size_t runAt = 0;
  size_t runLen = 0;
};

const HostSearch& SearchFor(std::string_view host) {
  thread_local HostSearch last;
  thread_local bool made = false;
  if (made && last.host == host) return last;
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
  const auto letter = [&](unsigned char c) { return lower(c) >= 'a' && lower(c) <= 'z'; };
  HostSearch s;
  s.host = std::string(host);
  for (unsigned char c : host) {
    if (c >= 0x80 || lower(c) == 'k' || lower(c) == 's') s.always = true;
  }
  for (size_t i = 0; i < host.size();) {
    size_t j = i;
    while (j < host.size() && !letter(static_cast<unsigned char>(host[j]))) ++j;
    if (j - i > s.runLen) s.runAt = i, s.runLen = j - i;
    i = j + 1;
  }
  last = std::move(s);
  made = true;
  return last;
}

// Whether text may hold host, compared as the expression does: without
// regard to case. A cheap test that rules out nearly every body; it is
// exact only for an ASCII address without "k" or "s", the letters that
// Unicode case folding also pairs with non-ASCII ones (the Kelvin sign,
// the long s), so any other address always goes to the expression.
bool MayHoldHost(std::string_view text, std::string_view host) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; };
  const HostSearch& search = SearchFor(host);
  if (search.always) return true;
  const auto holdsAt = [&](size_t at) {
    for (size_t i = 0; i < host.size(); ++i)
      if (lower(static_cast<unsigned char>(text[at + i])) !=
          lower(static_cast<unsigned char>(host[i])))
        return false;
    return true;
  };
  // Candidates are found by the longest run of the address without
  // letters (":8080", or all of "127.0.0.1:8080"), which a match holds
  // byte for byte: a literal scan finds it much faster than a walk from
  // byte to byte (memmem when the scan cannot be made).
  const size_t runAt = search.runAt;
  if (search.runLen >= 2) {
    const std::string_view run = host.substr(runAt, search.runLen);
    const auto holdsRunAt = [&](size_t pos) {
      return pos >= runAt && pos - runAt + host.size() <= text.size() && holdsAt(pos - runAt);
    };
    // A short text is searched sooner than a scan is set up.
    constexpr size_t kScanFrom = 4096;
    if (text.size() >= kScanFrom) {
      const auto holdsRunEndingAt = [&](size_t end) { return holdsRunAt(end - run.size()); };
      if (auto any = ScannerFor(run).Any(text, holdsRunEndingAt)) return *any;
    }
    // memmem prepares a table for every search, which costs more than the
    // search of a short page: the run's first byte is looked for first, as
    // long as it turns up only a few times.
    size_t from = 0;
    for (int candidates = 0; candidates < 16; ++candidates) {
      if (from + run.size() > text.size()) return false;
      const void* hit =
          memchr(text.data() + from, run.front(), text.size() - run.size() + 1 - from);
      if (!hit) return false;
      const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      if (memcmp(text.data() + pos, run.data(), run.size()) == 0 && holdsRunAt(pos)) return true;
      from = pos + 1;
    }
    while (from + run.size() <= text.size()) {
      const void* hit = memmem(text.data() + from, text.size() - from, run.data(), run.size());
      if (!hit) return false;
      const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      if (holdsRunAt(pos)) return true;
      from = pos + 1;
    }
    return false;
  }
  // Otherwise candidates are found by their first byte, in either case, with memchr.
  const unsigned char first = static_cast<unsigned char>(host.front());
  const char upper = static_cast<char>(first >= 'a' && first <= 'z' ? first - 0x20 : first);
  const char lowerFirst = static_cast<char>(lower(first));
  for (size_t at = 0; at + host.size() <= text.size(); ++at) {
    at = std::min(text.find(lowerFirst, at), text.find(upper, at));
    if (at == std::string_view::npos || at + host.size() > text.size()) return false;
    if (holdsAt(at)) return true;
  }
  return false;
}

// Replaces the backend's own address by the public host name. The address
// matched is the route's backend address ("localhost:8080"), taken as a
// literal text (not as an expression: a dot in it must not match any
// character) and compared without regard to case. A result is used only
// when its length differs from the text before, so an address equal to the
// public name changes nothing.
std::optional<std::string> ReplaceBackendHost(std::string_view text, std::string_view backendHost,
                                              std::string_view publicHost) {
  if (backendHost.empty() || !MayHoldHost(text, backendHost)) return std::nullopt;
  const RE2& re = BackendHostPattern(backendHost);
  if (!re.ok() || !RE2::PartialMatch(text, re)) return std::nullopt;
  std::string replaced(text);
  std::string rewrite(publicHost);
  // The replacement is literal text: backslashes must not act as group references.
  rewrite = platform::ReplaceAll(rewrite, "\\", "\\\\");
  RE2::GlobalReplace(&replaced, re, rewrite);
  if (replaced.size() == text.size()) return std::nullopt;
  return replaced;
}

}  // namespace

namespace {
const int kFatalLeakIdentity = 0;
}  // namespace

bool IsFatalLeak(const platform::Error& err) {
  return err.Is(platform::Error::Sentinel("", &kFatalLeakIdentity));
}

platform::Result<ResponseBodyOutput> ModifyResponseBody(ResponseBodyInput in) {
  const bool packed = in.contentEncoding == "gzip";
  std::string body;
  if (packed) {
    platform::GunzipFailure failure;
    auto unpacked = platform::Gunzip(in.body, kMaxRewriteBodyBytes, &failure);
    if (!unpacked) {
      return Fail(unpacked.error().wrap(
          failure == platform::GunzipFailure::Header ? "Reader on gzip body" : "Read gzip body"));
    }
    body = std::move(*unpacked);
  } else {
    body = std::move(in.body);
  }

  const LeakScan scan = ScanLeaks(body);
  if (auto group = IsFatalLeaking(body, scan))
    return Fail(platform::Error::Sentinel(
        "Fatal leaking of: " + platform::FormatList(*group) + " samples", &kFatalLeakIdentity));

  if (MayStrip(scan)) {
    auto [stripped, patterns] = StripLeaking(body, scan);
    if (!patterns.empty()) {
      Log().Printf("Striped response body from {} samples\n", platform::FormatList(patterns));
      body = std::move(stripped);
    }
  }

  ResponseBodyOutput out;
  if (auto replaced = ReplaceBackendHost(body, in.backendHost, in.publicHost)) {
    body = std::move(*replaced);
    Log().Printf("Striped host:port BODY leaking {} \n", in.publicHost);
  }
  if (in.location) {
    if (auto replaced = ReplaceBackendHost(*in.location, in.backendHost, in.publicHost)) {
      out.location = std::move(*replaced);
      Log().Printf("Striped host:port HEADER leaking {} \n", in.publicHost);
    }
  }

  if (in.isCSRF)
    body = platform::ReplaceAll(body, "</form>", std::string(in.csrfField) + "</form>");

  out.body = packed ? platform::Gzip(body) : std::move(body);
  return out;
}

}  // namespace zolt
