/*
 * Reads the Exclusions list from YAML, renders an entry as text and decides whether it covers a
 * request. DecodeExclusions passes each list item to decodeEntry, which stores host and field
 * scope in normal form, so that ExclusionCovers can compare hosts directly. ExclusionCovers judges
 * Host and Path alone; Field and Sample are left to its caller. Decoding stops at the first bad
 * entry, whose reason gets the line and position put in front.
 */
#include "config/exclusions.h"

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include "config/configuration.h"
#include "platform/host_port.h"
#include "platform/strings.h"

namespace zolt {

std::string Exclusion::String() const {
  std::vector<std::string> parts;
  if (!Host.empty()) parts.push_back("Host " + Host);
  if (!Path.empty()) parts.push_back("Path " + Path);
  if (!Field.empty()) parts.push_back("Field " + Field);
  if (!Sample.empty()) parts.push_back("Sample " + Sample);
  return platform::Join(parts, ", ");
}

std::string ExclusionScope(std::string_view word) {
  std::string upper = platform::ToUpperASCII(platform::TrimSpace(word));
  if (upper == "JSON") return upper;
  return SkipRuleScope(word);
}

namespace {

// A host name as the exchange keeps it: lower case, without port and
// without the brackets of an IPv6 address.
std::string NormalHost(std::string_view host) {
  std::string h = platform::ToLowerASCII(platform::TrimSpace(host));
  // Without a result from the split, h stays whole; brackets that are still there go in the next
  // step. "Shop.Example:8080" becomes "shop.example".
  if (auto hp = platform::SplitHostPort(h)) h = hp->host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

platform::Status decodeEntry(const YAML::Node& entry, Exclusion& e) {
  if (!entry.IsMap()) return platform::Fail("not a map of Host, Path, Field and Sample");
  for (const auto& kv : entry) {
    // A key that is not a scalar reads as "", which matches no name below, so the entry is
    // refused.
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    if (!kv.second.IsScalar() && !kv.second.IsNull())
      return platform::Fail(fmt::format("{} is not a text", key));
    // A key without a value counts as "": for Host, Path and Sample the same as leaving it out,
    // for Field an error.
    const std::string value = kv.second.IsNull() ? "" : kv.second.Scalar();
    if (key == "Host") {
      e.Host = NormalHost(value);
    } else if (key == "Path") {
      e.Path = value;
    } else if (key == "Field") {
      const std::string_view text = platform::TrimSpace(value);
      // The first colon splits, so a name may hold more of them: "JSON: a:b" is stored as
      // "JSON:a:b".
      const size_t colon = text.find(':');
      const std::string scope =
          colon == std::string_view::npos ? "" : ExclusionScope(text.substr(0, colon));
      const std::string_view name =
          colon == std::string_view::npos ? "" : platform::TrimSpace(text.substr(colon + 1));
      if (scope.empty() || name.empty())
        return platform::Fail(fmt::format(
            "Field \"{}\" is not SCOPE:name with a scope URL (or GET), FORM (or POST), COOKIE "
            "or JSON",
            value));
      e.Field = scope + ":" + std::string(name);
    } else if (key == "Sample") {
      e.Sample = value;
    } else {
      return platform::Fail(
          fmt::format("unknown key \"{}\" (the keys are Host, Path, Field and Sample)", key));
    }
  }
  if (e.Field.empty() && e.Sample.empty())
    return platform::Fail("needs a Field or a Sample (an entry without either would exempt "
                          "every finding)");
  return {};
}

}  // namespace

platform::Status DecodeExclusions(const YAML::Node& n, std::vector<Exclusion>& out) {
  // Entries decoded before a failing one stay in out, so it is usable only when the status is a
  // success.
  out.clear();
  if (n.IsNull()) return {};
  if (!n.IsSequence())
    return platform::Fail(
        fmt::format("yaml: line {}: Exclusions: not a list of entries", n.Mark().line + 1));
  for (size_t i = 0; i < n.size(); ++i) {
    Exclusion e;
    if (auto st = decodeEntry(n[i], e); !st) {
      return platform::Fail(fmt::format("yaml: line {}: Exclusions: entry {}: {}",
                                        n[i].Mark().line + 1, i + 1, st.error().message()));
    }
    out.push_back(std::move(e));
  }
  return {};
}

bool ExclusionCovers(const Exclusion& e, std::string_view host, std::string_view path) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!e.Host.empty() && e.Host != host) return false;
  // Comes before the segment check, so an empty Path or "/" covers paths with dot segments too.
  if (e.Path.empty() || e.Path == "/") return true;
  if (!path.starts_with(e.Path)) return false;
  // "/api/../admin" starts with "/api/" but is not under it for a backend
  // that resolves dot segments.
  for (size_t at = 0; at < path.size();) {
    // In "/api/../admin" the segments are "", "api" and then "..", which ends the loop with false.
    // A name such as "..." passes.
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace zolt
