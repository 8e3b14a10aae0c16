#include "rewrite/leaker.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include <hs.h>
#include <re2/re2.h>

#include "rewrite/hs_platform.h"

namespace zolt {

namespace {

struct Compiled {
  std::string text;
  std::string anchor;  // a literal text that every match contains
  std::shared_ptr<const RE2> re;
};

// A fatal expression is a literal text written as an expression: its
// anchor is the text without the backslashes that escape it.
std::vector<Compiled> CompileLiterals(const std::vector<std::string>& exprs) {
  std::vector<Compiled> out;
  for (const auto& e : exprs) {
    std::string anchor;
    for (char c : e)
      if (c != '\\') anchor += c;
    out.push_back({e, anchor, std::make_shared<const RE2>(e, RE2::Quiet)});
  }
  return out;
}

const std::vector<std::vector<Compiled>>& FatalGroups() {
  static const auto* groups = new std::vector<std::vector<Compiled>>{
      CompileLiterals({"Access denied for user", "using password:"}),
      CompileLiterals({"<title>Index of /"}),
      CompileLiterals({R"(mysql_connect\()"}),
      CompileLiterals({R"(mysqli_connect\()"}),
      CompileLiterals({"MySQL", "Error"}),
      CompileLiterals({"MySQL", "Warning"}),
      CompileLiterals({"SQLSTATE", "Error"}),
      CompileLiterals({"SQLSTATE", "Warning"}),
  };
  return *groups;
}

const std::vector<Compiled>& StripPatterns() {
  static const auto* patterns = [] {
    const std::pair<const char*, const char*> table[] = {
        {R"(Apache/\d+\.\d+(\.\d+|) \(\w+\))", "Apache/"},
        {R"(Server at ([a-zA-Z0-9-\.\:]+) Port \d+)", "Server at "},
        {R"(nginx/\d+\.\d+(\.\d+|) \(\w+\))", "nginx/"},
        {R"(mysql_connect\(.+\))", "mysql_connect("},
        {R"(mysql_select_db\(.+\))", "mysql_select_db("},
        {R"(Warning: mysql_connect\(\))", "Warning: mysql_connect()"},
        {R"(Can't connect to MySQL server on '(.+)')", "Can't connect to MySQL server on '"},
        {R"(in .+\.php on line \d+)", ".php on line "},
    };
    auto* out = new std::vector<Compiled>;
    for (const auto& [expr, anchor] : table)
      out->push_back({expr, anchor, std::make_shared<const RE2>(expr, RE2::Quiet)});
    return out;
  }();
  return *patterns;
}

// One literal database over the anchors of both tables, so that a body is
// read once for all of them. Fatal expressions only need to be known
// present; strip anchors also tell where they are.
class AnchorScanner {
 public:
  AnchorScanner() {
    for (const auto& group : FatalGroups()) {
      fatal_.emplace_back();
      for (const auto& e : group) fatal_.back().push_back(add(e.anchor, false));
    }
    for (const auto& p : StripPatterns()) strip_.push_back(add(p.anchor, true));
    // The checks read a scan by its mask of anchors found; with more
    // anchors than it has bits every expression runs.
    if (anchors_.size() > 64) return;
    for (const auto& ids : fatal_) {
      fatalMasks_.push_back(0);
      for (size_t id : ids) fatalMasks_.back() |= uint64_t{1} << id;
    }
    for (size_t id : strip_) stripMask_ |= uint64_t{1} << id;
    std::vector<const char*> texts;
    std::vector<size_t> lens;
    std::vector<unsigned> ids;
    for (size_t i = 0; i < anchors_.size(); ++i) {
      texts.push_back(anchors_[i].data());
      lens.push_back(anchors_[i].size());
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(texts.data(), flags_.data(), ids.data(), lens.data(),
                             static_cast<unsigned>(texts.size()), HS_MODE_BLOCK,
                             LiteralScanPlatform(), &db_, &err) != HS_SUCCESS) {
      hs_free_compile_error(err);
      db_ = nullptr;
    }
  }

  // The anchors of group g's expressions, as a mask of LeakScan::found;
  // the place of strip pattern i's anchor, and the mask of them all.
  uint64_t FatalMask(size_t g) const { return fatalMasks_[g]; }
  size_t Strip(size_t i) const { return strip_[i]; }
  uint64_t StripMask() const { return stripMask_; }

  LeakScan Scan(std::string_view body) const {
    LeakScan scan;
    if (!db_ || body.size() > UINT_MAX) return scan;
    hs_scratch_t* scratch = Scratch();
    if (!scratch) return scan;
    static const char kEmpty[1] = {};
    const char* data = body.empty() ? kEmpty : body.data();
    Context context{&scan, anchors_.size()};
    if (hs_scan(db_, data, static_cast<unsigned>(body.size()), 0, scratch, &OnMatch, &context) !=
        HS_SUCCESS)
      return LeakScan{};
    scan.ok = true;
    return scan;
  }

 private:
  // The anchor's place; an anchor that two expressions share is scanned
  // once. where: its places are wanted, not only whether it occurs.
  size_t add(const std::string& anchor, bool where) {
    auto it = std::find(anchors_.begin(), anchors_.end(), anchor);
    const size_t id = static_cast<size_t>(it - anchors_.begin());
    if (it == anchors_.end()) {
      anchors_.push_back(anchor);
      flags_.push_back(HS_FLAG_SINGLEMATCH);
    }
    if (where) flags_[id] = 0;
    return id;
  }

  struct Context {
    LeakScan* scan;
    size_t anchors;
  };
  static int OnMatch(unsigned id, unsigned long long /*from*/, unsigned long long to,
                     unsigned /*flags*/, void* context) {
    auto& c = *static_cast<Context*>(context);
    if (c.scan->anchors.empty()) c.scan->anchors.resize(c.anchors);
    c.scan->found |= uint64_t{1} << id;
    auto& hits = c.scan->anchors[id];
    if (hits.count < hits.ends.size())
      hits.ends[hits.count++] = static_cast<uint32_t>(to);
    else
      hits.many = true;
    return 0;
  }

  // Scratch space of this thread, made at its first scan and kept.
  hs_scratch_t* Scratch() const {
    struct Holder {
      hs_scratch_t* s = nullptr;
      ~Holder() {
        if (s) hs_free_scratch(s);
      }
    };
    thread_local Holder holder;
    if (!holder.s && hs_alloc_scratch(db_, &holder.s) != HS_SUCCESS) holder.s = nullptr;
    return holder.s;
  }

  std::vector<std::string> anchors_;
  std::vector<unsigned> flags_;
  std::vector<std::vector<size_t>> fatal_;
  std::vector<size_t> strip_;
  std::vector<uint64_t> fatalMasks_;
  uint64_t stripMask_ = 0;
  hs_database_t* db_ = nullptr;
};

const AnchorScanner& Anchors() {
  static const auto* scanner = new AnchorScanner();
  return *scanner;
}

}  // namespace

LeakScan ScanLeaks(std::string_view body) {
  return Anchors().Scan(body);
}

std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body) {
  return IsFatalLeaking(body, ScanLeaks(body));
}

std::optional<std::vector<std::string>> IsFatalLeaking(std::string_view body,
                                                       const LeakScan& scan) {
  if (!scan.ok) return IsFatalLeakingByExpressions(body);
  // The fatal expressions are literal texts: one matches exactly when its
  // anchor occurs.
  if (scan.found == 0) return std::nullopt;
  const auto& groups = FatalGroups();
  const AnchorScanner& anchors = Anchors();
  for (size_t g = 0; g < groups.size(); ++g) {
    const uint64_t mask = anchors.FatalMask(g);
    if ((scan.found & mask) == mask) {
      std::vector<std::string> texts;
      for (const auto& e : groups[g]) texts.push_back(e.text);
      return texts;
    }
  }
  return std::nullopt;
}

bool MayStrip(const LeakScan& scan) {
  return !scan.ok || (scan.found & Anchors().StripMask()) != 0;
}

std::pair<std::string, std::vector<std::string>> StripLeaking(std::string_view body) {
  return StripLeaking(body, ScanLeaks(body));
}

std::pair<std::string, std::vector<std::string>> StripLeaking(std::string_view body,
                                                              const LeakScan& scan) {
  if (!scan.ok) return StripLeakingByExpressions(body);
  // When no anchor occurs in the body as it came, no pattern matches, and
  // none after the others either, since nothing is removed.
  if (!MayStrip(scan)) return {std::string(body), {}};
  const auto& patterns = StripPatterns();

  // No pattern matches a line feed and none removes one, so the patterns
  // in turn over the whole body do to each line what they do to it alone;
  // and a line without an anchor is left as it is by the first pattern,
  // hence by all. Only the lines that hold an anchor are given to the
  // patterns.
  std::vector<size_t> starts;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const auto& hits = scan.anchors[Anchors().Strip(i)];
    if (hits.many) return StripLeakingByExpressions(body);
    for (uint32_t k = 0; k < hits.count; ++k)
      starts.push_back(hits.ends[k] - patterns[i].anchor.size());
  }
  std::sort(starts.begin(), starts.end());

  std::string out;
  size_t copied = 0;  // body before this offset is in out already
  size_t done = 0;    // lines before this offset have been read
  std::vector<bool> removed(patterns.size(), false);
  bool any = false;
  for (size_t start : starts) {
    if (start < done) continue;
    const size_t nl = body.rfind('\n', start);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const size_t end = std::min(body.find('\n', start), body.size());
    done = end;
    std::string line(body.substr(begin, end - begin));
    bool changed = false;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (line.find(patterns[i].anchor) == std::string::npos) continue;
      if (RE2::GlobalReplace(&line, *patterns[i].re, "") > 0) removed[i] = changed = true;
    }
    if (!changed) continue;
    if (!any) out.reserve(body.size());
    any = true;
    out.append(body.substr(copied, begin - copied));
    out += line;
    copied = end;
  }
  if (!any) return {std::string(body), {}};
  out.append(body.substr(copied));
  std::vector<std::string> used;
  for (size_t i = 0; i < patterns.size(); ++i)
    if (removed[i]) used.push_back(patterns[i].text);
  return {std::move(out), std::move(used)};
}

std::optional<std::vector<std::string>> IsFatalLeakingByExpressions(std::string_view body) {
  for (const auto& group : FatalGroups()) {
    if (std::all_of(group.begin(), group.end(),
                    [&](const Compiled& e) { return RE2::PartialMatch(body, *e.re); })) {
      std::vector<std::string> texts;
      for (const auto& e : group) texts.push_back(e.text);
      return texts;
    }
  }
  return std::nullopt;
}

std::pair<std::string, std::vector<std::string>> StripLeakingByExpressions(std::string_view body) {
  std::string out(body);
  std::vector<std::string> used;
  for (const auto& p : StripPatterns()) {
    if (RE2::GlobalReplace(&out, *p.re, "") > 0) used.push_back(p.text);
  }
  return {std::move(out), std::move(used)};
}

}  // namespace zolt
