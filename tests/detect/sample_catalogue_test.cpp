// The built-in sets, their expansion and the merge with configured lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "detect/builtin_samples.h"
#include "detect/helpers.h"
#include "detect/sample_catalogue.h"

namespace zolt {
namespace {

// The match is exact, so callers pass the stored lower-case form. An unknown set gives false just
// as an absent sample does.
bool Has(const SampleCatalogue& cat, std::string_view set, std::string_view sample) {
  const SampleSet* s = cat.Find(set);
  return s && std::find(s->samples.begin(), s->samples.end(), sample) != s->samples.end();
}

// Keyed by set name, so comparing two results ignores the order of the sets; tests that care about
// order look at Sets() itself.
std::map<std::string, size_t> Counts(const SampleCatalogue& cat) {
  std::map<std::string, size_t> out;
  for (const auto& s : cat.Sets()) out[s.name] = s.samples.size();
  return out;
}

// The sets that the Add list reaches. SIMPLE is left out because it has its own add and remove
// lists.
const std::vector<std::string> kOtherSets = {"HTML", "CLI", "SQL", "SRC", "WINDOWS"};

// The pairs are kept in a vector so that the order of the sets is checked along with the sizes.
// The positions used further down rely on that order: 1 is WINDOWS, 2 is HTML and 3 is SQL.
TEST(BuiltinSamples, SetsAndSizes) {
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& s : BuiltinSamples()) got.emplace_back(s.name, s.samples.size());
  const std::vector<std::pair<std::string, size_t>> want = {
      {"SIMPLE", 7}, {"WINDOWS", 7}, {"HTML", 150}, {"SQL", 47}, {"CLI", 296}, {"SRC", 62}};
  EXPECT_EQ(got, want);
  // Samples keep their blanks, backslashes and quotes byte for byte.
  const auto& sql = BuiltinSamples()[3].samples;
  EXPECT_TRUE(inSlice(" ({", sql));
  EXPECT_TRUE(inSlice("\" or ", sql));
  EXPECT_TRUE(inSlice("c:\\", BuiltinSamples()[1].samples));
  EXPECT_TRUE(inSlice("0\\\"", BuiltinSamples()[2].samples));
}

TEST(SampleCatalogue, DefaultMergeHasTheDocumentedCounts) {
  // MergeSamples needs a named configuration because it writes to its argument: exceptions are
  // added to the remove lists.
  SampleConfig lists;
  const auto cat = MergeSamples(lists);
  const std::map<std::string, size_t> want = {{"SIMPLE", 7}, {"WINDOWS", 7}, {"HTML", 4911},
                                              {"SQL", 47},   {"CLI", 87836}, {"SRC", 62}};
  EXPECT_EQ(Counts(*cat), want);
  // The total is the sum of the six counts above: 7 + 7 + 4911 + 47 + 87836 + 62 = 92870.
  EXPECT_EQ(cat->SampleCount(), 92870u);
  EXPECT_TRUE(cat->Exceptions().empty());
  EXPECT_TRUE(Has(*cat, "CLI", "zolt.yml"));
  EXPECT_TRUE(Has(*cat, "SQL", "hex2char"));
  EXPECT_EQ(cat->Sets().front().name, "SIMPLE");
  for (const auto& s : cat->Sets()) {
    // A std::set drops repeats, so equal sizes prove that no sample occurs twice within its set.
    // The same text may still stand in two different sets.
    std::set<std::string> unique(s.samples.begin(), s.samples.end());
    EXPECT_EQ(unique.size(), s.samples.size()) << s.name;
    for (const auto& sample : s.samples) {
      ASSERT_FALSE(sample.empty()) << s.name;
      // IsInjection searches lower-cased text, so a sample with an upper-case letter could not
      // match there. ASSERT ends the test at the first bad sample instead of reporting thousands.
      ASSERT_TRUE(std::none_of(sample.begin(), sample.end(), [](char c) {
        return c >= 'A' && c <= 'Z';
      })) << sample;
    }
  }
}

TEST(SampleCatalogue, CLIExpansion) {
  const auto ls = ExpandCLISamples({";ls"});
  EXPECT_EQ(ls.size(), 970u);
  // The command may have a separator before it, after it or on both sides, with or without a
  // single blank between. Two blanks, as in "; ls  ;" below, are not generated.
  for (const char* in : {";ls", "; ls ;", "|ls", "| ls", "ls|", "$( ls >>", "\"\" ls -"})
    EXPECT_TRUE(inSlice(in, ls)) << in;
  for (const char* out : {"ls", "ls ", " ls", "\"ls", "; ls  ;"})
    EXPECT_FALSE(inSlice(out, ls)) << out;

  // The longer name yields five forms more than ";ls". The bare word and the word with a trailing
  // blank are among those kept here, whereas "ls" and "cat" lose them.
  const auto netstat = ExpandCLISamples({";netstat"});
  EXPECT_EQ(netstat.size(), 975u);
  EXPECT_TRUE(inSlice("netstat", netstat));
  EXPECT_TRUE(inSlice("netstat ", netstat));

  const auto cat = ExpandCLISamples({";cat"});
  EXPECT_FALSE(inSlice("cat", cat));
  EXPECT_FALSE(inSlice("cat ", cat));
  EXPECT_TRUE(inSlice("cat;", cat));

  // A dropped short form comes back when a later sample adds it; samples
  // that do not begin with ";" are taken as they are.
  const auto later = ExpandCLISamples({";ls", "ls", "/etc"});
  EXPECT_TRUE(inSlice("ls", later));
  EXPECT_TRUE(inSlice("/etc", later));
  // 970 forms from ";ls", plus "ls" and "/etc" taken unchanged, make 972.
  EXPECT_EQ(later.size(), 972u);
}

TEST(SampleCatalogue, HTMLExpansion) {
  const auto alert = ExpandHTMLSamples({"alert("});
  EXPECT_EQ(alert.size(), 208u);
  // The opening bracket can move in front of the name or give way to another mark, so "( alert"
  // and "alert`" are found without "alert(" itself.
  for (const char* in : {"alert(", "( alert", "find( alert(", "some ( alert ) `", "alert`"})
    EXPECT_TRUE(inSlice(in, alert)) << in;
  // Neither text is a function call, so both pass through unexpanded and the size stays 2.
  EXPECT_EQ(ExpandHTMLSamples({"<script", "onload"}).size(), 2u);
}

TEST(SampleCatalogue, NormalizeAndMergeSlices) {
  // Lower-casing comes before the duplicate check, so "A" and "a" become one entry at the first
  // one's place. An empty text is kept, once.
  EXPECT_EQ(normalizeSamples({"A", "a", "", "B", ""}), (std::vector<std::string>{"a", "", "b"}));
  // The first two lists are joined in order, without empty texts and without exact matches of the
  // third. Repeats and case are left alone: "a" stays twice, and "B" survives the removal of "b".
  EXPECT_EQ(MergeSlices({"a", "", "b", "a"}, {"c", "B"}, {"b"}),
            (std::vector<std::string>{"a", "a", "c", "B"}));
}

// Each case merges its own configuration and then checks both the catalogue and the lists as the
// merge left them.
TEST(SampleCatalogue, ConfiguredListsChangeTheMerge) {
  struct Case {
    const char* name;
    SampleConfig lists;
    std::function<void(const SampleCatalogue&, const SampleConfig&)> check;
  };
  // Baseline counts from an empty configuration, computed once so that cases can state their
  // effect as a difference.
  const auto defaults = [] {
    SampleConfig none;
    return Counts(*MergeSamples(none));
  }();
  const Case cases[] = {
      {"Simple-Add goes to SIMPLE only",
       {.SimpleAdd = {"X"}},
       [&](const SampleCatalogue& cat, const SampleConfig&) {
         EXPECT_TRUE(Has(cat, "SIMPLE", "x"));
         // The configured "X" is stored as "x" and raises the 7 built-in samples to 8.
         EXPECT_EQ(Counts(cat)["SIMPLE"], 8u);
         for (const auto& set : kOtherSets) EXPECT_FALSE(Has(cat, set, "x")) << set;
       }},
      {"Add goes to the five other sets, expanded in CLI",
       {.Add = {";foo"}},
       [&](const SampleCatalogue& cat, const SampleConfig&) {
         for (const auto& set : kOtherSets) EXPECT_TRUE(Has(cat, set, ";foo")) << set;
         EXPECT_FALSE(Has(cat, "SIMPLE", ";foo"));
         EXPECT_TRUE(Has(cat, "CLI", "|foo"));
         EXPECT_TRUE(Has(cat, "CLI", "foo;"));
         // Expansion belongs to the CLI set; SQL receives the added text literally, without its
         // variants.
         EXPECT_FALSE(Has(cat, "SQL", "|foo"));
       }},
      {"Add of a function call is expanded in HTML",
       {.Add = {"myfunc("}},
       [&](const SampleCatalogue& cat, const SampleConfig&) {
         for (const auto& set : kOtherSets) EXPECT_TRUE(Has(cat, set, "myfunc(")) << set;
         // All 208 forms are new to the set, so none coincides with a built-in HTML sample: 4911
         // becomes 5119.
         EXPECT_EQ(Counts(cat)["HTML"], defaults.at("HTML") + 208);
         EXPECT_TRUE(Has(cat, "HTML", "( myfunc"));
       }},
      {"Remove compares exactly",
       {.Remove = {"union select", "UNION ALL", ";ls"}},
       [&](const SampleCatalogue& cat, const SampleConfig&) {
         EXPECT_FALSE(Has(cat, "SQL", "union select"));
         // The entry "UNION ALL" is not lower-cased before comparing, so the stored "union all"
         // stays.
         EXPECT_TRUE(Has(cat, "SQL", "union all"));
         EXPECT_FALSE(Has(cat, "CLI", ";ls"));
         // Removing ";ls" takes out that one text, not the other forms grown from the same
         // command.
         EXPECT_TRUE(Has(cat, "CLI", "|ls"));
       }},
      {"Exceptions leave every set and the lists grow",
       {.SimpleRemove = {"keep"}, .Exceptions = {"Select 1", "select 1", "../"}},
       [&](const SampleCatalogue& cat, const SampleConfig& lists) {
         EXPECT_FALSE(Has(cat, "SQL", "select 1"));
         EXPECT_FALSE(Has(cat, "SIMPLE", "../"));
         // "Select 1" and "select 1" collapse into one lower-cased exception, and the order of
         // first appearance is kept.
         EXPECT_EQ(cat.Exceptions(), (std::vector<std::string>{"select 1", "../"}));
         // Exceptions are appended after the entries already configured, which is how they leave
         // SIMPLE as well as the other sets.
         EXPECT_EQ(lists.SimpleRemove, (std::vector<std::string>{"keep", "select 1", "../"}));
         EXPECT_EQ(lists.Remove, (std::vector<std::string>{"select 1", "../"}));
       }},
      {"Simple-Remove and Remove act on their own sets",
       {.SimpleRemove = {"../"}, .Remove = {"::"}},
       [&](const SampleCatalogue& cat, const SampleConfig&) {
         EXPECT_FALSE(Has(cat, "SIMPLE", "../"));
         EXPECT_TRUE(Has(cat, "SIMPLE", "::"));
       }},
      {"an empty text changes no count",
       {.SimpleAdd = {""}, .Add = {""}},
       [&](const SampleCatalogue& cat, const SampleConfig&) { EXPECT_EQ(Counts(cat), defaults); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and the merge changes its argument, so it works on a copy, which the
    // check then inspects.
    SampleConfig lists = c.lists;
    const auto cat = MergeSamples(lists);
    c.check(*cat, lists);
  }
}

// The published catalogue is shared by the whole process, so the test puts the earlier one back.
// The checks between use EXPECT, which does not return early and skip that restore.
TEST(SampleCatalogue, PublishedSnapshotIsReplacedWhole) {
  const auto before = CurrentCatalogue();
  ASSERT_NE(before, nullptr);
  auto mine = std::make_shared<const SampleCatalogue>(std::vector<SampleSet>{{"SQL", {"order by"}}},
                                                      std::vector<std::string>{"x"});
  PublishCatalogue(mine);
  // Comparing shared pointers tests identity: the very object published must come back, not one
  // with equal contents.
  EXPECT_EQ(CurrentCatalogue(), mine);
  PublishCatalogue(before);
  EXPECT_EQ(CurrentCatalogue(), before);
}

// A thread's own copy of the published catalogue follows every publication,
// this thread's and another's.
TEST(SampleCatalogue, EachThreadTakesEveryNewPublication) {
  const auto before = CurrentCatalogue();
  const auto make = [](const char* sample) {
    return std::make_shared<const SampleCatalogue>(std::vector<SampleSet>{{"SQL", {sample}}},
                                                   std::vector<std::string>{});
  };
  const auto first = make("order by"), second = make("union select");
  PublishCatalogue(first);
  EXPECT_EQ(ThreadCatalogue(), first);
  // With no publication in between, a repeated call must give the same snapshot.
  EXPECT_EQ(ThreadCatalogue(), first);
  // The new thread has not asked for a catalogue before, so its first call must pick up the
  // current one. Joining at once keeps the captured references alive and orders its publication
  // before the check that follows.
  std::thread([&] {
    EXPECT_EQ(ThreadCatalogue(), first);
    PublishCatalogue(second);
    EXPECT_EQ(ThreadCatalogue(), second);
  }).join();
  // This thread still held the first catalogue from its earlier calls and must notice that another
  // thread replaced it.
  EXPECT_EQ(ThreadCatalogue(), second);
  PublishCatalogue(before);
  EXPECT_EQ(ThreadCatalogue(), before);
}

}  // namespace
}  // namespace zolt
