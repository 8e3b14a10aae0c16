#include "detect/injection_detector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include <fmt/core.h>

#include "detect/helpers.h"
#include "detect/sample_catalogue.h"
#include "platform/color.h"
#include "platform/console.h"
#include "platform/html_entities.h"
#include "platform/query_escape.h"
#include "platform/string_literal.h"
#include "platform/strings.h"
#include "platform/unicode_case.h"
#include "platform/utf8.h"

namespace zolt {

namespace {

constexpr int kMaxDecodePasses = 5;

// Upper-cases v and percent-decodes it. A lone escape character at the very
// end ("%4") is cut out of v instead; any other bad escape leaves v as it is.
std::string percentDecode(const std::string& v) {
  std::string bad;
  auto decoded = platform::QueryUnescape(platform::ToUpper(v), &bad);
  if (decoded) return std::move(*decoded);
  if (bad.size() == 2) {
    const unsigned char c = static_cast<unsigned char>(bad[1]);
    if (c > ' ' && c < 0x7F && c != '"' && c != '\\') return platform::ReplaceAll(v, bad, "");
  }
  return v;
}

// Lower-cases u and reads it as string-literal contents; u itself when that fails.
std::string literalDecode(const std::string& u) {
  auto decoded = platform::UnquoteContents(platform::ToLower(u));
  return decoded ? std::move(*decoded) : u;
}

// The text with control bytes shown as escapes, so that an inspected value
// can neither forge console lines nor send terminal control sequences.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether s is already its fields joined by single blanks: ASCII without
// white space other than single inner blanks.
bool singleSpaced(std::string_view s) {
  bool blank = true;  // a blank at the start is not allowed
  for (unsigned char c : s) {
    if (c >= 0x80 || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
    if (c == ' ') {
      if (blank) return false;
      blank = true;
    } else {
      blank = false;
    }
  }
  return s.empty() || !blank;
}

// What one reading of a value tells about its decoding. A plain value is
// one that no decoding step can change beyond its case and its plus signs
// (query escapes for blanks): printable ASCII without the percent sign
// (other query escapes), backslash and double quote (literal escapes and
// failures) and ampersand (character references), and the accented Latin
// letters of Western names and words (Latin1Letter).
struct PlainTraits {
  bool plain = true;
  bool latin1 = false;       // a Latin1Letter, which ASCII case mapping leaves alone
  bool comma = false;        // the first normalised form replaces commas
  bool quote = false;        // a single quote, which the third one removes
  bool singleSpaced = true;  // once plus signs are blanks
  bool upper = false;        // an upper-case letter
  bool plus = false;         // a plus sign
};

// What each byte is to readPlain.
enum class PlainByte : uint8_t { kOther, kNotPlain, kComma, kQuote, kBlank, kPlus, kUpper };

constexpr std::array<PlainByte, 256> kPlainBytes = [] {
  std::array<PlainByte, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c >= 0x7F || c == '%' || c == '\\' || c == '"' || c == '&') {
      t[c] = PlainByte::kNotPlain;
    } else if (c == ',') {
      t[c] = PlainByte::kComma;
    } else if (c == '\'') {
      t[c] = PlainByte::kQuote;
    } else if (c == ' ') {
      t[c] = PlainByte::kBlank;
    } else if (c == '+') {
      t[c] = PlainByte::kPlus;
    } else if (c >= 'A' && c <= 'Z') {
      t[c] = PlainByte::kUpper;
    }
  }
  return t;
}();

// Whether the two bytes at s are the UTF-8 form of a letter from U+00C0
// to U+00FE other than U+00D7, U+00DF and U+00F7 ("×", "ß", "÷"): the
// letters whose upper and lower case are each other, 0x20 apart in their
// second byte, with nothing else mapping to either. 0: not one; 1: lower
// case; 2: upper case.
int Latin1Letter(std::string_view s, size_t at) {
  if (static_cast<unsigned char>(s[at]) != 0xC3 || at + 1 >= s.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[at + 1]);
  if (c < 0x80 || c > 0xBE || c == 0x97 || c == 0x9F || c == 0xB7) return 0;
  return c < 0xA0 ? 2 : 1;
}

PlainTraits readPlain(std::string_view s) {
  PlainTraits t;
  bool blank = true;  // a blank at the start is not single spacing
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const PlainByte kind = kPlainBytes[c];
    // Most bytes are letters and digits.
    if (kind == PlainByte::kOther) {
      blank = false;
      continue;
    }
    switch (kind) {
      case PlainByte::kNotPlain:
        if (const int letter = Latin1Letter(s, i)) {
          t.latin1 = true;
          t.upper = t.upper || letter == 2;
          ++i;
          break;
        }
        t.plain = false;
        return t;
      case PlainByte::kPlus:
        t.plus = true;
        [[fallthrough]];
      case PlainByte::kBlank:
        if (blank) t.singleSpaced = false;
        blank = true;
        continue;
      case PlainByte::kUpper:
        t.upper = true;
        break;
      case PlainByte::kComma:
        t.comma = true;
        break;
      case PlainByte::kQuote:
        t.quote = true;
        break;
      case PlainByte::kOther:
        break;
    }
    blank = false;
  }
  if (!s.empty() && blank) t.singleSpaced = false;
  return t;
}

// Whether s is ASCII without upper-case letters, so lower-casing keeps it.
bool isLowerCaseASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

std::string cutExceptions(std::string_view text, const std::vector<std::string>& exceptions) {
  std::string t(text);
  for (const auto& e : exceptions)
    if (!e.empty() && t.find(e) != std::string::npos) t = platform::ReplaceAll(t, e, "");
  return t;
}

// Per distinct sample text, the outcome of one scan: its non-overlapping
// occurrences, and how many of them pass the word-boundary rule.
struct LiteralCount {
  uint32_t literal;
  size_t selected;
  size_t accepted;
};

// Per-thread bookkeeping of a scan, reused from one scan to the next: a
// slot per distinct sample, valid only when its stamp is the current one,
// so nothing has to be cleared between scans.
struct ScanScratch {
  struct Slot {
    uint64_t stamp = 0;
    size_t freeFrom = 0;  // where the next non-overlapping occurrence may start
    size_t selected = 0;
    size_t accepted = 0;
  };
  std::vector<Slot> slots;
  std::vector<uint32_t> touched;
  uint64_t stamp = 0;
};

std::vector<LiteralCount> scanText(const SampleCatalogue& cat, std::string_view t) {
  thread_local ScanScratch scratch;
  const SampleIndex& index = cat.Index();
  if (scratch.slots.size() < cat.LiteralCount()) scratch.slots.resize(cat.LiteralCount());
  const uint64_t stamp = ++scratch.stamp;
  scratch.touched.clear();
  const auto letter = [&](size_t i) {
    return isASCIILetterByCharCode(static_cast<unsigned char>(t[i]));
  };
  index.Scan(t, [&](uint32_t id, size_t end) {
    auto& slot = scratch.slots[id];
    if (slot.stamp != stamp) {
      slot = {stamp, 0, 0, 0};
      scratch.touched.push_back(id);
    }
    const size_t start = end - index.LiteralLength(id);
    if (start < slot.freeFrom) return;
    slot.freeFrom = end;
    ++slot.selected;
    if (start > 0 && letter(start) && letter(start - 1)) return;   // begins inside a word
    if (end < t.size() && letter(end - 1) && letter(end)) return;  // ends inside a word
    ++slot.accepted;
  });
  std::vector<LiteralCount> out;
  out.reserve(scratch.touched.size());
  for (uint32_t id : scratch.touched) {
    const auto& slot = scratch.slots[id];
    out.push_back({id, slot.selected, slot.accepted});
  }
  return out;
}

// One sample of one set with its accepted occurrences.
struct Hit {
  uint32_t set;
  uint32_t sample;
  uint32_t literal;
  size_t count;
};

// The accepted matches in catalogue order: set by set, sample by sample.
std::vector<Hit> collectHits(const SampleCatalogue& cat, const std::vector<LiteralCount>& counts,
                             bool includeSimple) {
  std::vector<Hit> hits;
  for (const auto& c : counts) {
    if (c.accepted == 0) continue;
    for (const auto& place : cat.Places(c.literal)) {
      if (!includeSimple && static_cast<int>(place.set) == cat.SimpleSet()) continue;
      hits.push_back({place.set, place.sample, c.literal, c.accepted});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.set != b.set ? a.set < b.set : a.sample < b.sample;
  });
  return hits;
}

// Under the balanced profile: each hit keeps only the occurrences that have
// the evidence its literal asks for, counted as scanText counts them (non-
// overlapping, on word boundaries); a hit left with none is dropped.
void keepEvidence(const SampleCatalogue& cat, std::string_view t, std::vector<Hit>& hits) {
  const auto letter = [&](size_t i) {
    return isASCIILetterByCharCode(static_cast<unsigned char>(t[i]));
  };
  for (auto& hit : hits) {
    const Evidence kind = cat.EvidenceFor(hit.literal);
    if (kind == Evidence::kNone) continue;
    const std::string_view lit = cat.Literal(hit.literal);
    size_t kept = 0;
    for (size_t start = t.find(lit); start != std::string_view::npos;
         start = t.find(lit, start + lit.size())) {
      const size_t end = start + lit.size();
      if (start > 0 && letter(start) && letter(start - 1)) continue;
      if (end < t.size() && letter(end - 1) && letter(end)) continue;
      if (HasEvidence(kind, lit, t, start)) ++kept;
    }
    hit.count = kept;
  }
  std::erase_if(hits, [](const Hit& h) { return h.count == 0; });
}

}  // namespace

std::string InjectionDetector::String(std::string_view name) const {
  return fmt::format("[{}] +{:3d}p [ {} ] Injection with [{}]", name, Score, Scope, Sample);
}

void InjectionDetector::SetCatalogue(std::shared_ptr<const SampleCatalogue> catalogue) {
  std::lock_guard lock(mu_);
  pinned_ = std::move(catalogue);
  hasPinned_.store(true, std::memory_order_release);
}

const SampleCatalogue& InjectionDetector::catalogue(
    std::shared_ptr<const SampleCatalogue>& keep) const {
  if (hasPinned_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mu_);
    keep = pinned_;
  }
  return keep ? *keep : *ThreadCatalogue();
}

InjectionDetector::Variants InjectionDetector::variants(std::string_view value, bool shortcut) {
  Variants out;
  auto add = [&out](const std::string& s) {
    if (!inSlice(s, out.forms)) out.forms.push_back(s);
  };
  std::string v(value);
  out.forms.push_back(v);
  const PlainTraits traits = shortcut ? readPlain(v) : PlainTraits{.plain = false};
  // Accented letters take the passes: Unicode case mapping makes these forms.
  if (traits.plain && !traits.latin1) {
    // The first pass gives the upper-cased text with blanks for plus signs,
    // then its lower-cased form twice (a valid literal without escapes, no
    // references); a second pass, when that differs from the value, adds
    // nothing new and settles on the lower-cased form.
    std::string u = platform::ToUpperASCII(v);
    std::replace(u.begin(), u.end(), '+', ' ');
    add(u);
    v = platform::ToLowerASCII(u);
    add(v);
    out.settled = true;
    if (!traits.comma && !traits.quote) {
      // Then the normalised forms, but for the last, are that same text
      // again (no commas, quotes, backslashes or control bytes).
      if (!traits.singleSpaced) add(platform::Join(platform::Fields(v), " "));
      return out;
    }
  }
  for (int pass = 0; pass < kMaxDecodePasses && !out.settled; ++pass) {
    std::string u = percentDecode(v);
    std::string w = literalDecode(u);
    std::string h = platform::UnescapeHTML(w);
    add(u);
    add(w);
    add(h);
    out.settled = h == v;
    v = std::move(h);
  }
  if (!out.settled) {
    out.last = std::move(v);
    return out;
  }

  // The normalised forms. Every step maps or removes single bytes, so it is
  // done in place, and a step that changes nothing adds nothing new.
  std::string n = platform::ToLower(v);
  std::replace(n.begin(), n.end(), ',', ' ');
  add(n);
  auto removeBytes = [&n](char a, char b) {
    const auto end =
        std::remove_if(n.begin(), n.end(), [a, b](char c) { return c == a || c == b; });
    if (end == n.end()) return false;
    n.erase(end, n.end());
    return true;
  };
  if (removeBytes('\\', '\\')) add(n);
  if (removeBytes('\'', '"')) add(n);
  bool blanked = false;
  for (char& c : n) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v' || c == '\b') {
      c = ' ';
      blanked = true;
    }
  }
  if (blanked) add(n);
  if (!singleSpaced(n)) {
    const auto fields = platform::FieldsUnicode(n);
    add(platform::Join(std::vector<std::string>(fields.begin(), fields.end()), " "));
  }
  return out;
}

bool InjectionDetector::IsInjection(bool includeSimple) {
  static const std::vector<std::string> none;
  return IsInjection(includeSimple, none);
}

namespace {

// The search texts of value, read by readPlain as traits.
InjectionDetector::Variants searchTextsOf(std::string_view value, const PlainTraits& traits) {
  using Variants = InjectionDetector::Variants;
  Variants out;
  out.settled = true;
  if (traits.plain && !traits.comma && !traits.quote) {
    // Its forms are the value, its upper-cased text with blanks for plus
    // signs, that text lower-cased and, when it is not single-spaced, its
    // fields joined by single blanks. Lower-cased, they are the value, the
    // value with blanks for plus signs, and the joined fields.
    auto& texts = out.forms;
    texts.reserve(3);
    texts.push_back(platform::ToLowerASCII(value));
    if (traits.latin1 && traits.upper) {
      // The accented upper-case letters too, which Unicode lower-casing of
      // the forms maps just so.
      std::string& t = texts[0];
      for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (Latin1Letter(t, i) == 2) t[i + 1] = static_cast<char>(t[i + 1] + 0x20);
      }
    }
    if (texts[0].find('+') != std::string::npos) {
      texts.push_back(texts[0]);
      std::replace(texts[1].begin(), texts[1].end(), '+', ' ');
    }
    if (!traits.singleSpaced) {
      std::string joined = platform::Join(platform::Fields(texts.back()), " ");
      if (!inSlice(joined, texts)) texts.push_back(std::move(joined));
    }
    return out;
  }
  Variants vs = InjectionDetector::variants(value, traits.plain);
  if (!vs.settled) {
    vs.forms.clear();
    return vs;
  }
  // Forms that differ only in case give the same lower-cased text. Most
  // forms are lower-case already.
  out.forms.reserve(vs.forms.size());
  for (auto& form : vs.forms) {
    if (!isLowerCaseASCII(form)) {
      // An ASCII form that equals a text but for the case of its letters
      // lower-cases to that text.
      if (platform::IsASCII(form) &&
          std::any_of(out.forms.begin(), out.forms.end(),
                      [&form](std::string_view t) { return platform::EqualFoldASCII(form, t); }))
        continue;
      form = platform::ToLower(form);
    }
    if (!inSlice(form, out.forms)) out.forms.push_back(std::move(form));
  }
  return out;
}

}  // namespace

InjectionDetector::Variants InjectionDetector::searchTexts(std::string_view value, bool shortcut) {
  return searchTextsOf(value, shortcut ? readPlain(value) : PlainTraits{.plain = false});
}

bool InjectionDetector::IsInjection(bool includeSimple, const std::vector<std::string>& ignored) {
  if (Value.empty() || Value == "/" || Value == " ") return false;

  std::shared_ptr<const SampleCatalogue> pinned;
  const SampleCatalogue& cat = catalogue(pinned);
  std::string cut;
  // Searches one lower-cased text; on a hit, records it and says so.
  const auto found = [&](std::string_view r) {
    std::string_view t = r;
    if (!cat.Exceptions().empty()) {
      cut = cutExceptions(r, cat.Exceptions());
      t = cut;
    }
    const auto counts = scanText(cat, t);
    auto hits = collectHits(cat, counts, includeSimple);
    if (!hits.empty() && cat.Profile() == DetectionProfile::kBalanced) keepEvidence(cat, t, hits);
    if (!ignored.empty()) {
      std::erase_if(hits, [&](const Hit& h) {
        return std::find(ignored.begin(), ignored.end(), cat.Literal(h.literal)) != ignored.end();
      });
    }
    if (hits.empty()) {
      Score = 0;
      return false;
    }
    // The score counts occurrences in the text before the exceptions were
    // cut out; when none was, the scan above already counted them.
    std::vector<LiteralCount> whole = t == r ? counts : scanText(cat, r);
    std::sort(whole.begin(), whole.end(),
              [](const auto& a, const auto& b) { return a.literal < b.literal; });
    const auto occurrences = [&whole](uint32_t literal) -> size_t {
      auto it = std::lower_bound(whole.begin(), whole.end(), literal,
                                 [](const auto& c, uint32_t l) { return c.literal < l; });
      return it != whole.end() && it->literal == literal ? it->selected : 0;
    };
    int64_t score = 0;
    for (const auto& hit : hits) {
      const auto len = static_cast<int64_t>(cat.Literal(hit.literal).size());
      score += static_cast<int64_t>(hit.count) *
               (1 + len + static_cast<int64_t>(occurrences(hit.literal)));
    }
    const auto& last = hits.back();
    Scope = cat.Sets()[last.set].name;
    Sample = std::string(cat.Literal(last.literal));
    Score = score;
    return Score > 0;
  };

  const PlainTraits traits = readPlain(Value);
  // A plain value in lower case, single-spaced and without plus signs is
  // its own only text.
  if (traits.plain && !traits.comma && !traits.quote && !traits.upper && !traits.plus &&
      traits.singleSpaced)
    return found(Value);
  const Variants texts = searchTextsOf(Value, traits);
  if (!texts.settled) {
    platform::ConsoleWrite(
        platform::color::Red("Stopped to unescape/decode as it has been done too many times..") +
        "\n");
    platform::ConsoleWrite(
        platform::color::HiRed("[" + printable(platform::ToLower(texts.last)) + "]") + "\n");
    return true;
  }
  // A hit ends the search.
  for (const auto& text : texts.forms)
    if (found(text)) return true;
  return false;
}

std::vector<std::string> InjectionDetector::MatchedInjections(std::string_view text,
                                                              bool includeSimple, bool firstOnly) {
  std::shared_ptr<const SampleCatalogue> pinned;
  const SampleCatalogue& cat = catalogue(pinned);
  const std::string t = cutExceptions(text, cat.Exceptions());
  const auto hits = collectHits(cat, scanText(cat, t), includeSimple);
  std::vector<std::string> out;
  if (hits.empty()) return out;
  const Hit& recorded = firstOnly ? hits.front() : hits.back();
  Scope = cat.Sets()[recorded.set].name;
  Sample = std::string(cat.Literal(recorded.literal));
  if (firstOnly) {
    out.push_back(Sample);
    return out;
  }
  for (const auto& hit : hits)
    out.insert(out.end(), hit.count, std::string(cat.Literal(hit.literal)));
  return out;
}

int64_t InjectionDetector::ScoreByInjections(std::string_view text,
                                             const std::vector<std::string>& matches) {
  int64_t score = static_cast<int64_t>(matches.size());
  for (const auto& m : matches)
    score += static_cast<int64_t>(m.size() + countNonOverlapping(text, m));
  Score = score;
  return score;
}

std::shared_ptr<InjectionDetector> NewInjectionDetector(std::string value) {
  return std::make_shared<InjectionDetector>(std::move(value));
}

std::shared_ptr<InjectionDetector> newDetector(std::string scope, std::string value, int64_t score,
                                               std::string sample) {
  auto d = std::make_shared<InjectionDetector>(std::move(value));
  d->Scope = std::move(scope);
  d->Score = score;
  d->Sample = std::move(sample);
  return d;
}

}  // namespace zolt
