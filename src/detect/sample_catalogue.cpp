/*
 * Builds the catalogue that scans search and hands it to the scanning threads. MergeSamples joins
 * the built-in sets with the configured texts, lower-cases them, multiplies the command and call
 * samples, and only then removes unwanted texts, so that a single expanded form can be removed
 * too. The SampleCatalogue constructor numbers the distinct texts and builds the index over them.
 * PublishCatalogue stores the result and raises a counter, which ThreadCatalogue compares with the
 * number it last saw to learn whether its thread's pointer is out of date.
 */
#include "detect/sample_catalogue.h"
#include "platform/snapshot.h"

#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "detect/helpers.h"
#include "platform/strings.h"
#include "platform/unicode_case.h"

namespace zolt {

namespace {

const std::vector<std::string> kCLIPrefixes = {";",    "|", "||", "&", "&&", "\"",
                                               "\"\"", "'", "''", "=", "{",  "$("};
const std::vector<std::string> kCLISuffixes = {
    ";",   "|",   "||",  "&",   "&&",  "\"",   "\"\"", "'",    "''", " ",  " -", " \\", " \\-",
    " --", " -r", " -v", " -f", " -h", " --v", " --f", " --h", " .", " /", "}",  ">",   ">>"};
// Commands whose bare forms would match ordinary words too often.
const std::vector<std::string> kCLIKeepList = {
    "cat", "less", "more", "tail", "while", "open", "close", "system", "service", "which", "find"};
const std::vector<std::string> kHTMLPrefixes = {"(", "find(", "find (", "some(", "some ("};
const std::vector<std::string> kHTMLSuffixes = {"`",  "(",   ")",  "(`", "( `",
                                                "(/", "( /", ")`", ") `"};

// Runs of three blanks, then runs of two, become one blank.
std::string CollapseBlanks(std::string_view s) {
  // Threes go first: with the pairs first, three blanks would become two and stay two.
  return platform::ReplaceAll(platform::ReplaceAll(s, "   ", " "), "  ", " ");
}

// The prefixed, suffixed and wrapped forms of word, each with and without a
// blank on either side of it.
template <typename Add>
void AddForms(std::string_view word, const std::vector<std::string>& prefixes,
              const std::vector<std::string>& suffixes, Add&& add) {
  const std::string w(word);
  for (const auto& p : prefixes) {
    add(p + w);
    add(p + " " + w);
  }
  for (const auto& s : suffixes) {
    add(w + s);
    add(w + " " + s);
  }
  // With the command lists, 12 prefixes and 26 suffixes, one word makes 24 + 52 + 4 * 312 = 1324
  // candidates; those that differ only in collapsed blanks fall together in the set.
  for (const auto& s : suffixes) {
    for (const auto& p : prefixes) {
      add(p + w + s);
      add(p + " " + w + s);
      add(p + w + " " + s);
      add(p + " " + w + " " + s);
    }
  }
}

// An insertion-ordered set of texts: the expansions are deterministic,
// which keeps the catalogue (and which sample a report names) the same from
// one run to the next.
class OrderedTextSet {
 public:
  void insert(std::string s) {
    if (seen_.insert(s).second) items_.push_back(std::move(s));
  }
  // Leaves the entry in items_, which take then skips; a later insert may bring the text back.
  void erase(const std::string& s) { seen_.erase(s); }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.reserve(seen_.size());
    for (auto& s : items_) {
      auto it = seen_.find(s);
      if (it == seen_.end()) continue;
      // A text erased and inserted again sits in items_ twice. Dropping it from seen_ here yields
      // it once, at its earlier position.
      seen_.erase(it);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> items_;
};

}  // namespace

std::vector<std::string> normalizeSamples(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : list) {
    std::string lower = platform::ToLower(s);
    if (seen.insert(lower).second) out.push_back(std::move(lower));
  }
  return out;
}

std::vector<std::string> MergeSlices(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b,
                                     const std::vector<std::string>& exclude) {
  // Only whole, equal texts are excluded. A text held by both a and b is kept twice.
  const std::unordered_set<std::string> excluded(exclude.begin(), exclude.end());
  std::vector<std::string> out;
  for (const auto* list : {&a, &b}) {
    for (const auto& s : *list)
      if (!s.empty() && !excluded.contains(s)) out.push_back(s);
  }
  return out;
}

std::vector<std::string> ExpandCLISamples(const std::vector<std::string>& samples) {
  OrderedTextSet set;
  for (const auto& s : samples) {
    set.insert(s);
    if (!platform::HasPrefix(s, ";")) continue;
    const std::string c = s.substr(1);
    const bool letters = isAllASCIILetters(c);
    // The bare word enters only from five characters on, or when it holds more than letters:
    // ";curl" adds no "curl", while ";netcat" adds "netcat".
    if (!(c.size() < 5 && letters)) set.insert(CollapseBlanks(c));
    AddForms(c, kCLIPrefixes, kCLISuffixes, [&](std::string f) { set.insert(CollapseBlanks(f)); });
    // Takes back the loosest forms, some of which AddForms has just made: ";ls" loses "ls " and
    // "\"ls" but keeps "ls -" and "|ls". A three-letter word outside the keep list, such as "awk",
    // keeps "awk ".
    const bool dropShort = (c.size() <= 2 && letters) || inSlice(c, kCLIKeepList);
    if (dropShort) {
      for (const auto& t : {c, " " + c, " " + c + " ", c + " ", "\"" + c + " ", "\"" + c,
                            " " + c + "\"", c + "\""}) {
        set.erase(t);
      }
    }
  }
  return set.take();
}

std::vector<std::string> ExpandHTMLSamples(const std::vector<std::string>& samples) {
  OrderedTextSet set;
  for (const auto& s : samples) {
    set.insert(s);
    if (!platform::HasSuffix(s, "(")) continue;
    // "eval(" becomes "eval", which is not inserted bare, only in forms such as "(eval" and "eval
    // (".
    const std::string f = s.substr(0, s.size() - 1);
    AddForms(f, kHTMLPrefixes, kHTMLSuffixes,
             [&](std::string x) { set.insert(CollapseBlanks(x)); });
  }
  return set.take();
}

SampleCatalogue::SampleCatalogue(std::vector<SampleSet> sets, std::vector<std::string> exceptions,
                                 DetectionProfile profile)
    : sets_(std::move(sets)), exceptions_(std::move(exceptions)), profile_(profile) {
  // One index entry per distinct text; each remembers every set and
  // position that holds it, in visiting order.
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<std::vector<Place>> places;
  for (uint32_t si = 0; si < sets_.size(); ++si) {
    if (sets_[si].name == kSimpleSet) simpleSet_ = static_cast<int>(si);
    const auto& samples = sets_[si].samples;
    for (uint32_t k = 0; k < samples.size(); ++k) {
      // The index never reports an empty text, so it gets no id; k still counts it, which keeps
      // positions equal to those in Sets().
      if (samples[k].empty()) continue;
      // The next free id is the current size of literals_. A text at position 3 of set 0 and 7 of
      // set 1 gets one id with the places {0, 3} and {1, 7}.
      auto [it, fresh] = ids.try_emplace(samples[k], static_cast<uint32_t>(literals_.size()));
      if (fresh) {
        literals_.push_back(samples[k]);
        places.emplace_back();
      }
      places[it->second].push_back({si, k});
    }
  }
  // Flattens the lists into one array. Literals with 1, 2 and 1 places give the starts 0, 1, 3, 4;
  // the closing 4 is what lets Places find the end of the last literal.
  placeStart_.reserve(places.size() + 1);
  for (const auto& p : places) {
    placeStart_.push_back(static_cast<uint32_t>(places_.size()));
    places_.insert(places_.end(), p.begin(), p.end());
  }
  placeStart_.push_back(static_cast<uint32_t>(places_.size()));
  // The index numbers literals by their position here, so literals_ must be complete, and sets_,
  // which it views, must not change afterwards.
  index_.emplace(literals_);
  if (profile_ == DetectionProfile::kBalanced) evidence_ = ClassifyForBalanced(sets_, literals_);
}

const SampleSet* SampleCatalogue::Find(std::string_view name) const {
  for (const auto& s : sets_)
    if (s.name == name) return &s;
  return nullptr;
}

size_t SampleCatalogue::SampleCount() const {
  size_t n = 0;
  for (const auto& s : sets_) n += s.samples.size();
  return n;
}

std::shared_ptr<const SampleCatalogue> MergeSamples(SampleConfig& lists) {
  std::vector<SampleSet> sets;
  for (std::string_view name :
       {kSimpleSet, std::string_view("HTML"), std::string_view("CLI"), std::string_view("SQL"),
        std::string_view("SRC"), std::string_view("WINDOWS")}) {
    for (const auto& builtin : BuiltinSamples()) {
      if (builtin.name != name) continue;
      // Add goes into each set but "SIMPLE", so one configured text can have several places.
      const auto& added = name == kSimpleSet ? lists.SimpleAdd : lists.Add;
      std::vector<std::string> samples = builtin.samples;
      samples.insert(samples.end(), added.begin(), added.end());
      sets.push_back({builtin.name, std::move(samples)});
    }
  }
  // Must precede the expansion, whose keep list is lower-case.
  for (auto& set : sets) set.samples = normalizeSamples(set.samples);
  for (auto& set : sets) {
    if (set.name == "CLI") set.samples = ExpandCLISamples(set.samples);
  }
  for (auto& set : sets) {
    if (set.name == "HTML") set.samples = ExpandHTMLSamples(set.samples);
  }
  std::vector<std::string> exceptions = normalizeSamples(lists.Exceptions);
  // The caller's record grows with each call; repeated entries do not alter the result, as removal
  // looks texts up in a set.
  lists.SimpleRemove.insert(lists.SimpleRemove.end(), exceptions.begin(), exceptions.end());
  lists.Remove.insert(lists.Remove.end(), exceptions.begin(), exceptions.end());
  for (auto& set : sets) {
    const auto& remove = set.name == kSimpleSet ? lists.SimpleRemove : lists.Remove;
    set.samples = MergeSlices(set.samples, {}, remove);
  }
  return std::make_shared<const SampleCatalogue>(std::move(sets), std::move(exceptions),
                                                 lists.Profile);
}

namespace {

platform::Snapshot<const SampleCatalogue>& Published() {
  // Never destroyed: scans may run until the process ends.
  static auto* published =
      new platform::Snapshot<const SampleCatalogue>(std::make_shared<const SampleCatalogue>(
          std::vector<SampleSet>{}, std::vector<std::string>{}));
  return *published;
}

// How many catalogues have been published; raised after each one is.
std::atomic<uint64_t> publications{0};

}  // namespace

std::shared_ptr<const SampleCatalogue> CurrentCatalogue() {
  return Published().load();
}

void PublishCatalogue(std::shared_ptr<const SampleCatalogue> catalogue) {
  Published().store(std::move(catalogue));
  // Counted after the store: a thread that reads the new number also sees the new catalogue. The
  // other way round, it could note the number, take the old catalogue and keep it until the next
  // publication.
  publications.fetch_add(1, std::memory_order_release);
}

const std::shared_ptr<const SampleCatalogue>& ThreadCatalogue() {
  thread_local std::shared_ptr<const SampleCatalogue> taken;
  thread_local uint64_t seen = 0;
  // A publication counted after this thread took its catalogue may be that
  // same catalogue: taking it again is harmless.
  const uint64_t now = publications.load(std::memory_order_acquire);
  // On a thread's first call both numbers may be 0, so the null pointer has to force the load.
  if (!taken || now != seen) {
    seen = now;
    taken = Published().load();
  }
  return taken;
}

}  // namespace zolt
