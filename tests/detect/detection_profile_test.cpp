// The balanced detection profile: ordinary text that the strict profile
// blocks for a word or a dash passes, attacks stay caught, and each kind of
// evidence tells code from prose.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "detect/balanced_context.h"
#include "detect/injection_detector.h"
#include "detect/sample_catalogue.h"

namespace zolt {
namespace {

// Only the profile is set and the other lists stay empty, so the two catalogues differ by nothing
// but the profile. The result goes to a detector through SetCatalogue, which keeps these tests
// independent of the catalogue in force for the process.
std::shared_ptr<const SampleCatalogue> Merged(DetectionProfile profile) {
  SampleConfig lists{.Profile = profile};
  return MergeSamples(lists);
}

bool Blocks(const std::shared_ptr<const SampleCatalogue>& cat, const std::string& text,
            bool includeSimple) {
  // A new detector for each call keeps the Sample and Score of one text from carrying over to the
  // next.
  InjectionDetector d(text);
  d.SetCatalogue(cat);
  return d.IsInjection(includeSimple);
}

// The rows come in pairs that share a word but not its surroundings: "/etc/passwd" alone is
// blocked by both profiles, while "the /etc/passwd file lists the accounts" is blocked only by the
// strict one. The thank-you line passes both, which shows that the strict profile does not simply
// block everything.
TEST(DetectionProfile, OrdinaryTextPassesAndAttacksStayCaught) {
  const auto strict = Merged(DetectionProfile::kStrict);
  const auto balanced = Merged(DetectionProfile::kBalanced);
  struct Case {
    std::string text;
    bool strict;
    bool balanced;
  } cases[] = {
      // Words that are commands, a dash before an attribution, a sentence
      // that ends on "document.", quotes before "and", a parenthesis.
      {"Who is the author of this book?", true, false},
      {"Please make sure the door is locked.", true, false},
      {"The last train leaves at midnight.", true, false},
      {"I wrote the script in python over the weekend.", true, false},
      {"Restart the web server.", true, false},
      {"Take the exit on the left.", true, false},
      {"Brevity is the soul of wit. --Shakespeare", true, false},
      {"He said `hello there` to me", true, false},
      {"See the document. It explains everything.", true, false},
      {"the students' and teachers' rooms", true, false},
      {"(select one of the options below)", true, false},
      {"pages 10 -- 20 of the report", true, false},
      {"the /etc/passwd file lists the accounts", true, false},
      {"It returns a pointer, see open(2) and _exit().", true, false},
      // A manual page's NAME line and option list: a command named in a
      // sentence, an option that words follow, options as a query carries
      // them ("+" for a blank).
      {"base64 - base64 encode/decode data and print to standard output", true, false},
      {"Base64 encode or decode FILE, or standard input, to standard output.", true, false},
      {"I upgraded to python3 last year.", true, false},
      {"--version output version information and exit", true, false},
      {"-a,+--all+same+as+-b+-d+--login+-p", true, false},
      {"Thanks for the quick reply!", false, false},
      // Attacks.
      {"' or 1=1--", true, true},
      {"admin'--", true, true},
      {"x' and 'a'='a", true, true},
      {"1' or sleep(5)#", true, true},
      {"1 union select null,null--", true, true},
      {"1 and (select 1 from dual)", true, true},
      {"1 waitfor delay '0:0:6'--1", true, true},
      {"<script>alert(1)</script>", true, true},
      {"<img src=x onerror=alert(1)>", true, true},
      {"javascript:document.cookie", true, true},
      {"; cat /etc/passwd", true, true},
      {"hello; cat /etc/passwd", true, true},
      {"cat /etc/passwd", true, true},
      {"who -a", true, true},
      {"cat x | base64", true, true},
      {"python3 -c 'import pty'", true, true},
      {"--version", true, true},
      {"tar --version", true, true},
      {"-d+memory_limit%3d1", true, true},
      {"$(id)", true, true},
      {"`id`", true, true},
      {"|id", true, true},
      {"../../etc/passwd", true, true},
      {"/etc/passwd", true, true},
      {"<?xml version=\"1.0\"?><!DOCTYPE foo [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
       "<foo>&xxe;</foo>",
       true, true},
      {"<!DOCTYPE foo [<!ENTITY xxe SYSTEM \"http://attacker.example/x\">]>", true, true},
  };
  // Both catalogues are merged once, ahead of the loop, because a merge goes through all samples
  // and is slow.
  for (const auto& c : cases) {
    // As a form field (no SIMPLE set) and as a query value.
    for (bool simple : {false, true}) {
      // The expected result has no column for the simple flag: including the SIMPLE set must not
      // change the verdict on any row, under either profile.
      EXPECT_EQ(Blocks(strict, c.text, simple), c.strict) << c.text << " simple=" << simple;
      EXPECT_EQ(Blocks(balanced, c.text, simple), c.balanced) << c.text << " simple=" << simple;
    }
  }
}

// The query scan writes "name=value" as "name_ value": a value still begins
// after its field name, and a command word there with an argument counts.
TEST(DetectionProfile, AFieldOfTheQueryScanIsAValueOfItsOwn) {
  const auto balanced = Merged(DetectionProfile::kBalanced);
  // The text stands for page=2 and q=cat /etc/passwd. The command is in the middle of the text,
  // yet it comes right after "q_ " and so counts as the start of a value.
  EXPECT_TRUE(Blocks(balanced, "page_ 2 q_ cat /etc/passwd", true));
  EXPECT_TRUE(Blocks(balanced, "q_ /etc/passwd", true));
  EXPECT_FALSE(Blocks(balanced, "q_ the last page", true));
  // The same path with words around it inside the value is prose again, so a field name alone is
  // not evidence.
  EXPECT_FALSE(Blocks(balanced, "q_ the /etc/passwd file", true));
}

// Each kind of evidence, with a text that has it and one that does not. The
// detector hands the check lower-cased forms.
TEST(DetectionProfile, EvidenceTellsCodeFromProse) {
  const auto cat = Merged(DetectionProfile::kBalanced);
  // The views point into strings owned by the catalogue, so cat has to outlive both literals and
  // kindOf.
  std::vector<std::string_view> literals;
  for (size_t i = 0; i < cat->LiteralCount(); ++i) literals.push_back(cat->Literal(i));
  // The result runs parallel to literals: kinds[i] is the kind of evidence that literals[i] needs
  // before its match counts.
  const auto kinds = ClassifyForBalanced(cat->Sets(), literals);
  const auto kindOf = [&](std::string_view lit) {
    for (size_t i = 0; i < literals.size(); ++i)
      if (literals[i] == lit) return kinds[i];
    // ADD_FAILURE is used because the ASSERT macros return without a value and so do not compile
    // in a lambda that returns one. The test is marked as failed and goes on with kNone.
    ADD_FAILURE() << "no literal " << lit;
    return Evidence::kNone;
  };
  // The literal must equal a catalogue entry to the last blank, since kindOf compares whole
  // strings: "who " has its blank and "python" has none. What follows the literal often decides:
  // after "' or " the comparisons 2>1 and id=1 are evidence, while name like 'a%' is not.
  struct Case {
    std::string literal;
    Evidence kind;
    std::string text;
    bool evidence;
  } cases[] = {
      {"--", Evidence::kSQLComment, "id=1'--", true},
      {"--", Evidence::kSQLComment, "1 or 1=1 -- -", true},
      {"--", Evidence::kSQLComment, "quoted\" --Milton", false},
      {"--", Evidence::kSQLComment, "years 1914--1918", false},
      {"--", Evidence::kSQLComment, "well -- perhaps", false},
      {"' or ", Evidence::kSQLBoolean, "x' or 'a'='a", true},
      {"' or ", Evidence::kSQLBoolean, "x' or 2>1", true},
      {"' or ", Evidence::kSQLBoolean, "x' or name like 'a%'", false},
      {"' or ", Evidence::kSQLBoolean, "x' or id=1", true},
      {"' or ", Evidence::kSQLBoolean, "'bombing run' or 'speed run' of it", false},
      {"\" and ", Evidence::kSQLBoolean, "\"a\" and \"b\" are letters", false},
      {"(select ", Evidence::kSubquery, "(select * from t)", true},
      {"(select ", Evidence::kSubquery, "(select password from users)", true},
      {"(select ", Evidence::kSubquery, "(select all that apply)", false},
      {"(select ", Evidence::kSubquery, "(select one) from here", false},
      {"limit ", Evidence::kSQLClause, "x limit 1", true},
      {"limit ", Evidence::kSQLClause, "the outer limit (the horizon)", false},
      {"who ", Evidence::kCommand, "x;who -a", true},
      {"who ", Evidence::kCommand, "who -a", true},
      {"who ", Evidence::kCommand, "who is there", false},
      {"who ", Evidence::kCommand, "people who -- like me -- wait", false},
      {"exit -", Evidence::kCommand, "exit - cause normal process termination", false},
      {"python", Evidence::kCommand, "a && python -c 1", true},
      {"python", Evidence::kCommand, "(python) is a snake", false},
      {"base64", Evidence::kCommand, "x|base64 -d", true},
      {"base64", Evidence::kCommand, "base64 - base64 encode/decode data", false},
      {"python3 ", Evidence::kCommand, "python3 /tmp/x.py", true},
      {"python3 ", Evidence::kCommand, "python3 is installed", false},
      {"--version", Evidence::kOption, "q_ --version x_ 1", true},
      {"--version", Evidence::kOption, "tar --version 2>&1", true},
      {"--version", Evidence::kOption, "--version output version information and exit", false},
      {"--version", Evidence::kOption, "use --version, or -v", false},
      {"-print0", Evidence::kOption, "find . -print0 | xargs rm", true},
      {"-print0", Evidence::kOption, "-print0 true; print the full file name", false},
      {"-bak", Evidence::kOption, "index.php-bak", true},
      {"-d+", Evidence::kPHPSetting, "-d+allow_url_include%3d1", true},
      {"-d+", Evidence::kPHPSetting, "-d+safe_mode=off", true},
      {"-d+", Evidence::kPHPSetting, "-b+-d+--login", false},
      {"-d+", Evidence::kPHPSetting, "2-d+and+3-d+cad", false},
      {"server.", Evidence::kFileStem, "/server.xml", true},
      {"server.", Evidence::kFileStem, "restart the server.", false},
      {"/etc", Evidence::kPath, "file:///etc/hosts", true},
      {"/etc", Evidence::kPath, "..%2f../etc/hosts", true},
      {"/etc", Evidence::kPath, "/etc/issue is a text file", false},
      {"`", Evidence::kBacktick, "a `uname -a` b", true},
      {"`", Evidence::kBacktick, "w,a`rion, an egg", false},
      {"exit(", Evidence::kCall, ";exit(md5('x'))", true},
      {"exit(", Evidence::kCall, "see exit(3) for that", false},
      {"sleep(", Evidence::kCall, "1 or sleep(6)=1", true},
      {"sleep(", Evidence::kCall, "see sleep(3).", false},
      {" system ", Evidence::kMarkupDecl, "<!entity x system \"file:///\">", true},
      {" system ", Evidence::kMarkupDecl, "the solar system is old", false},
      {"document.", Evidence::kScriptObject, "x=document.cookie", true},
      {"document.", Evidence::kScriptObject, "read the document. then", false},
      {"://", Evidence::kURL, "php://filter/resource=x", true},
      {"://", Evidence::kURL, "http://example.org/shell.txt", true},
      {"://", Evidence::kURL, "see (https://example.org/) for more", false},
      {"\\0", Evidence::kEscape, "index.php\\0", true},
      {"\\0", Evidence::kEscape, "bytes of zero ('\\0' characters)", false},
      {"(alert", Evidence::kWrappedName, "(alert)(1)", true},
      {"(for", Evidence::kWrappedName, "ask (for something)", false},
      {"<audio", Evidence::kTag, "<audio src=x onerror=y>", true},
      {"<audio", Evidence::kTag, "<audio, compression> a format", false},
      {"/*", Evidence::kCComment, "1/**/union", true},
      {"*/", Evidence::kCComment, "/ya'b*/ an acronym", false},
      {"/.", Evidence::kDotPath, "/../../x", true},
      {"/.", Evidence::kDotPath, "/row'ting/. a word", false},
  };
  for (const auto& c : cases) {
    // The classification is checked apart from the evidence, so a failure tells whether the
    // literal got the wrong kind or the kind judged the text wrongly.
    EXPECT_EQ(kindOf(c.literal), c.kind) << c.literal;
    // The first occurrence is the one judged. In "1 or 1=1 -- -" the dashes are found at 9; in
    // "base64 - base64 encode/decode data" the command is taken at 0, not at its second mention.
    const size_t at = c.text.find(c.literal);
    // npos is not a position in the text, so the test stops here instead of passing it on.
    ASSERT_NE(at, std::string::npos) << c.text;
    // The check gets the whole text and the position, because the evidence may lie on either side
    // of the literal: the "|" before base64 in "x|base64 -d", or the argument after python3 in
    // "python3 /tmp/x.py".
    EXPECT_EQ(HasEvidence(c.kind, c.literal, c.text, at), c.evidence)
        << c.literal << " in " << c.text;
  }
}

// The balanced profile only ever drops matches: what it blocks, the strict
// profile blocks too, with a score at least as high; and a catalogue
// merged without a profile is the strict one.
TEST(DetectionProfile, BalancedBlocksASubsetOfStrict) {
  const auto strict = Merged(DetectionProfile::kStrict);
  const auto balanced = Merged(DetectionProfile::kBalanced);
  SampleConfig none;
  EXPECT_EQ(MergeSamples(none)->Profile(), DetectionProfile::kStrict);
  EXPECT_EQ(balanced->Profile(), DetectionProfile::kBalanced);
  std::vector<std::string> pool;
  // Every 13th sample of each set is taken, starting with the first, which keeps the pool small
  // while every set that is not empty still contributes. A set of 27 samples gives those at 0, 13
  // and 26.
  for (const auto& set : strict->Sets())
    for (size_t i = 0; i < set.samples.size(); i += 13) pool.push_back(set.samples[i]);
  // The joints include both prose ("the ", a blank) and code (a quote, a semicolon, an equals
  // sign), so a sample lands in surroundings that the balanced profile may judge either way.
  const char* glue[] = {" ", "the ", " 1", "'", ";", "\n", "=", "x "};
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(11);
  size_t differ = 0;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    // Three samples are drawn, each followed by a joint, so a text may hold several matches at
    // once and the scores have something to add up.
    for (int k = 0; k < 3; ++k) t += pool[rng() % pool.size()] + glue[rng() % std::size(glue)];
    for (bool simple : {false, true}) {
      // Each value of the flag gets its own pair of detectors, since Score is state that a call to
      // IsInjection leaves behind.
      InjectionDetector s(t), b(t);
      s.SetCatalogue(strict);
      b.SetCatalogue(balanced);
      // Both calls have to come before the scores are read below.
      const bool sv = s.IsInjection(simple), bv = b.IsInjection(simple);
      // The rule goes one way only. A text that strict blocks and balanced lets through is allowed
      // and is merely counted; one that only balanced blocks is a failure.
      if (bv) {
        EXPECT_TRUE(sv) << t;
        EXPECT_LE(b.Score, s.Score) << t;
      }
      // The bool adds 0 or 1 to the count. Were it still 0 after the 800 comparisons, the subset
      // rule would hold just because both profiles gave the same answers, and the loop would have
      // shown nothing about the balanced one.
      differ += sv != bv;
    }
  }
  // The profiles do differ on such texts.
  EXPECT_GT(differ, 0u);
}

// Exclusions of single samples still apply under the balanced profile.
TEST(DetectionProfile, IgnoredSamplesStayIgnored) {
  const auto balanced = Merged(DetectionProfile::kBalanced);
  InjectionDetector d("<script>alert(1)</script>");
  d.SetCatalogue(balanced);
  // The test stops here if the text is not caught, because d.Sample would then name no match to
  // start from.
  ASSERT_TRUE(d.IsInjection(false));
  // This has to be a copy: each later call that finds something puts another sample into d.Sample.
  const std::string found = d.Sample;
  std::vector<std::string> ignored;
  // Ignoring every sample found, one by one, lets the text through in the end.
  for (int i = 0; i < 50 && d.IsInjection(false, ignored); ++i) ignored.push_back(d.Sample);
  // The loop ends either because the text passes or because 50 samples have been ignored; this
  // call tells the two apart and fails in the second case if the text is still blocked.
  EXPECT_FALSE(d.IsInjection(false, ignored));
  EXPECT_FALSE(ignored.empty());
  // The first round of the loop runs with an empty ignore list, just like the call before it, so
  // it must find the same sample.
  EXPECT_EQ(ignored.front(), found);
}

}  // namespace
}  // namespace zolt
