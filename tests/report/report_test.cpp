/*
 * Checks how one finding turns into a record line, and how many records are summed into the text
 * of a period. Many tests call Report, which hands back the record and also counts it in the
 * process-wide Stats(); TakePeriodReport then returns the text of those counts and clears them.
 * Because that state is shared, the fixture empties it before each test. The tally tests hold the
 * counted text against an AttackList built from the same records, and push many distinct texts and
 * several threads through the counts. The last test follows records into attacks.log and reads the
 * file back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log_manager.h"
#include "platform/color.h"
#include "report/attack.h"
#include "report/attack_tally.h"
#include "report/statistics.h"
#include "report/user.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

// An empty xff adds no header at all, so such cases take the path of a request without forwarding
// and not that of an empty header value.
std::shared_ptr<http::Request> RequestFrom(const std::string& remote, const std::string& xff) {
  auto req = std::make_shared<http::Request>();
  req->RemoteAddr = remote;
  if (!xff.empty()) req->Header.Add("X-Forwarded-For", xff);
  return req;
}

// The records below name the forwarded client: every peer is a trusted proxy.
const platform::IPSet& AnyProxy() {
  // Parsed once and kept for the whole run. The two zero-length prefixes cover all IPv4 and all
  // IPv6 addresses between them.
  static const platform::IPSet any = *platform::IPSet::Parse({"0.0.0.0/0", "::/0"});
  return any;
}

// Record texts are compared letter by letter, so colour codes must be off, and attacks counted by
// an earlier test must be gone before the next one compares totals.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::color::SetEnabled(false);
    Log().Discard();
    Stats().Reset();
  }
};

// With every peer trusted, the walk through the forwarded entries goes from the right as far left
// as it finds addresses. Two good entries therefore give the left one, and an empty entry in front
// of a good one ends the walk at the good one. The entry with a space instead of a comma is a
// single text that does not parse. String() adds the peer in brackets when it differs from the
// client, and a remote that does not parse leaves all three texts empty.
TEST_F(ReportTest, ClientAddressComesFromTheLeftmostTrustedForwardedEntry) {
  struct Case {
    std::string remote, xff, ip, direct, text;
  };
  const Case cases[] = {
      {"9.9.9.9:1234", "", "9.9.9.9", "9.9.9.9", "9.9.9.9"},
      {"9.9.9.9:1234", "1.2.3.4, 5.6.7.8", "1.2.3.4", "9.9.9.9", "1.2.3.4 (9.9.9.9)"},
      // Not an address: the walk stops there, at the peer.
      {"9.9.9.9:1234", "1.2.3.4 5.6.7.8", "9.9.9.9", "9.9.9.9", "9.9.9.9"},
      {"9.9.9.9:1234", ",1.2.3.4", "1.2.3.4", "9.9.9.9", "1.2.3.4 (9.9.9.9)"},
      {"[::1]:1234", "", "::1", "::1", "::1"},
      {"garbage", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto user = NewUser(RequestFrom(c.remote, c.xff), AnyProxy());
    EXPECT_EQ(user->IP, c.ip) << c.xff;
    EXPECT_EQ(user->DirectIP, c.direct) << c.remote;
    EXPECT_EQ(user->String(), c.text);
  }
}

// Fixed field names and values, so the sanitize record can be compared literally. It is passed to
// Report with a null detector.
struct FakeSanitized : SanitizedFields {
  std::vector<std::string> ChangedFields() const override { return {"a", "b"}; }
  std::string FieldValuesText() const override { return "map[a:1 b:2]"; }
};

TEST_F(ReportTest, RecordTexts) {
  auto req = RequestFrom("9.9.9.9:1", "1.2.3.4");
  // The detector's arguments come back in the text in another order: scope, sample in brackets,
  // score with "+" and "p", and the value last.
  auto withDetector = Report("URL", http::ClientAddressOf(*req, AnyProxy()), newDetector("SQL", "V", 40, "M"), nullptr);
  EXPECT_EQ(withDetector->String(), "1.2.3.4 (9.9.9.9) -- ATTACK on URL by SQL=[M] +40p -- V");
  auto withSanitizer = Report("URL", http::ClientAddressOf(*req, AnyProxy()), nullptr, std::make_shared<FakeSanitized>());
  EXPECT_EQ(withSanitizer->String(),
            "1.2.3.4 (9.9.9.9) -- SANITIZE on URL --  Sanitized=[a b], All=map[a:1 b:2]");
  // Built by hand with neither detector nor sanitizer: the text is then the address, two spaces
  // and the message in brackets. As it never passes through Report, the attack count below stays
  // at 2.
  Attack bare;
  bare.User = *NewUser(RequestFrom("9.9.9.9:1", ""), AnyProxy());
  bare.AddMessage("note");
  EXPECT_EQ(bare.String(), "9.9.9.9  (note)");
  EXPECT_EQ(Stats().AttackCount(), 2u);
}

TEST_F(ReportTest, ColumnCountsSkipEmptyTexts) {
  AttackList list;
  // Puts the record straight into the list, past Report and so past Stats(). Without a detector
  // the scope, sample and payload stay empty, which is why the COOKIE record shows up under
  // vectors and addresses but in no other column.
  auto add = [&](const char* vector, std::shared_ptr<InjectionDetector> d, const char* xff) {
    auto a = std::make_shared<Attack>();
    a->Vector = vector;
    if (d) a->Detector = FindingOf(*d);
    a->User = *NewUser(RequestFrom("9.9.9.9:1", xff), AnyProxy());
    list.Items.push_back(a);
  };
  add("URL", newDetector("SQL", "v1", 10, "s1"), "");
  add("URL", newDetector("SQL", "v2", 10, "s1"), "1.1.1.1");
  add("COOKIE", nullptr, "");
  EXPECT_EQ(list.Vectors(), (CountMap{{"URL", 2}, {"COOKIE", 1}}));
  EXPECT_EQ(list.Scopes(), (CountMap{{"SQL", 2}}));
  EXPECT_EQ(list.Samples(), (CountMap{{"s1", 2}}));
  EXPECT_EQ(list.Payloads(), (CountMap{{"v1", 1}, {"v2", 1}}));
  EXPECT_EQ(list.IPs(), (CountMap{{"9.9.9.9", 2}, {"1.1.1.1", 1}}));
}

// A section without rows still has its heading, its bar of 80 signs and a closing line holding one
// tab; after the five sections a single tab without a line feed ends the text.
TEST_F(ReportTest, ListTextHasFiveTabbedSections) {
  const std::string bar(80, '=');
  std::string empty;
  for (const char* h : {"# Attack vectors", "# Scopes", "# Samples", "# IPs", "# Payloads"}) {
    empty += "\t" + std::string(h) + "\n\t" + bar + "\n\t\n";
  }
  empty += "\t";
  EXPECT_EQ(AttackList{}.String(), empty);

  AttackList one;
  auto a = std::make_shared<Attack>();
  a->Vector = "SQL";
  // The same record is added seven times: the list counts its items, not distinct objects. The
  // count is padded to five places, so 7 is printed after four spaces.
  for (int i = 0; i < 7; ++i) one.Items.push_back(a);
  EXPECT_NE(one.String().find("\t# Attack vectors\n\t" + bar + "\n\t    7: SQL\n\t\n"),
            std::string::npos);
}

// A period without attacks yields no text and keeps its request count, so the three requests carry
// over until an attack arrives. Then one call returns both totals and sets both to zero, and the
// call after it is quiet again.
TEST_F(ReportTest, PeriodReportTakesTextAndResetsInOneStep) {
  auto& s = Stats();
  EXPECT_EQ(s.IncTotalRequests(), 1u);
  s.IncTotalRequests();
  s.IncTotalRequests();
  EXPECT_FALSE(s.TakePeriodReport().has_value());  // quiet: nothing printed, nothing reset
  EXPECT_EQ(s.GetTotalRequests(), 3u);
  // The returned record is dropped here; what matters is that Report has counted it.
  Report("DOMAIN", http::ClientAddressOf(*RequestFrom("9.9.9.9:1", ""), AnyProxy()), newDetector("DOMAIN", "x", 20, "x"), nullptr);
  auto text = s.TakePeriodReport();
  ASSERT_TRUE(text.has_value());
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix. The
  // rows are compared in full by the small-period test.
  EXPECT_EQ(text->rfind("Total requests: 3 \nTotal attacks: 1 \n\n\t# Attack vectors\n", 0), 0u);
  EXPECT_EQ(s.GetTotalRequests(), 0u);
  EXPECT_EQ(s.AttackCount(), 0u);
  EXPECT_FALSE(s.TakePeriodReport().has_value());
}

// One record of a period as the checks report it: with a detector (scope
// given) or with a sanitizer only (scope null).
struct Rec {
  // All members are bare pointers, so whoever fills a record must keep the texts alive until it
  // has been reported. With a null scope, sample and value are not read and may be null as well.
  const char* vector;
  const char* scope;
  const char* sample;
  const char* value;
  const char* remote;
  const char* xff;
};

// The score is the same for all records because the period text does not show it. The branch on
// scope makes sure that exactly one of detector and sanitizer is given.
void ReportAll(const std::vector<Rec>& recs) {
  for (const auto& r : recs) {
    auto req = RequestFrom(r.remote, r.xff);
    if (r.scope) {
      Report(r.vector, http::ClientAddressOf(*req, AnyProxy()), newDetector(r.scope, r.value, 10, r.sample), nullptr);
    } else {
      Report(r.vector, http::ClientAddressOf(*req, AnyProxy()), nullptr, std::make_shared<FakeSanitized>());
    }
  }
}

// A section of the period text with its rows given literally.
std::string Section(const char* heading, std::vector<std::string> rows) {
  // Each row gets its own leading tab, and a tab-only line closes the section. An empty row list
  // gives heading, bar and closing line, which is what the IPs section looks like when no client
  // had an address.
  std::string s = "\t" + std::string(heading) + "\n\t" + std::string(80, '=') + "\n";
  for (const auto& r : rows) s += "\t" + r + "\n";
  return s + "\t\n";
}

// The period text of small periods, byte for byte: the format operators and
// their scripts read.
TEST_F(ReportTest, PeriodTextOfSmallPeriods) {
  struct Case {
    const char* name;
    int requests;
    std::vector<Rec> recs;
    std::string want;
  };
  // In the second case five records give three URL hits, one of them sanitized. That record has no
  // scope, sample or payload, so those sections add up to four while vectors and addresses add up
  // to five. Rows are ordered by text and not by count: 1 COOKIE stands before 3 URL, and the
  // address starting with a colon comes after those starting with digits. In the third case the
  // attack counts in the total although its IPs section stays empty.
  const Case cases[] = {
      {"one attack",
       3,
       {{"URL", "SQL", "M", "V", "9.9.9.9:1", ""}},
       "Total requests: 3 \nTotal attacks: 1 \n\n" + Section("# Attack vectors", {"    1: URL"}) +
           Section("# Scopes", {"    1: SQL"}) + Section("# Samples", {"    1: M"}) +
           Section("# IPs", {"    1: 9.9.9.9"}) + Section("# Payloads", {"    1: V"}) + "\t"},
      {"rows sorted by text, sanitized records counted by vector and address only",
       0,
       {{"URL", "SQL", "union", "1 union select", "9.9.9.9:1", "1.2.3.4"},
        {"COOKIE", "SHELL", "/bin/sh", "/bin/sh -c", "9.9.9.9:1", ""},
        {"URL", "SQL", "union", "2 union select", "9.9.9.9:1", "1.2.3.4"},
        {"URL", nullptr, nullptr, nullptr, "8.8.8.8:1", ""},
        {"FORM", "SQL", "drop", "1 union select", "[::1]:5", ""}},
       "Total requests: 0 \nTotal attacks: 5 \n\n" +
           Section("# Attack vectors", {"    1: COOKIE", "    1: FORM", "    3: URL"}) +
           Section("# Scopes", {"    1: SHELL", "    3: SQL"}) +
           Section("# Samples", {"    1: /bin/sh", "    1: drop", "    2: union"}) +
           Section("# IPs", {"    2: 1.2.3.4", "    1: 8.8.8.8", "    1: 9.9.9.9", "    1: ::1"}) +
           Section("# Payloads",
                   {"    1: /bin/sh -c", "    2: 1 union select", "    1: 2 union select"}) +
           "\t"},
      {"a client without an address is not counted",
       1,
       {{"DOMAIN", "DOMAIN", "x.example", "x.example", "garbage", ""}},
       "Total requests: 1 \nTotal attacks: 1 \n\n" +
           Section("# Attack vectors", {"    1: DOMAIN"}) + Section("# Scopes", {"    1: DOMAIN"}) +
           Section("# Samples", {"    1: x.example"}) + Section("# IPs", {}) +
           Section("# Payloads", {"    1: x.example"}) + "\t"},
  };
  for (const auto& c : cases) {
    // The fixture resets once per test, not once per case, so each case has to start from zero
    // itself.
    Stats().Reset();
    for (int i = 0; i < c.requests; ++i) Stats().IncTotalRequests();
    ReportAll(c.recs);
    auto text = Stats().TakePeriodReport();
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

// Reading the text and clearing the counts must be one step. If they were two, an attack reported
// in between would be cleared without having been in any text, and the sum over all periods would
// fall short of 4 * 500 = 2000.
TEST_F(ReportTest, NoAttackIsLostOrCountedTwiceUnderConcurrentReports) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::atomic<bool> done{false};
  // Needs no lock: the reader thread alone writes it until it is joined, and the main thread
  // touches it afterwards.
  size_t reported = 0;
  std::thread reader([&] {
    while (!done.load()) {
      if (auto text = Stats().TakePeriodReport()) {
        // 15 is the length of "Total attacks: ", so the position lands on the first digit; stoul
        // stops at the space behind the number.
        auto pos = text->find("Total attacks: ") + 15;
        reported += std::stoul(text->substr(pos));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) {
        Report("URL", http::ClientAddress{}, newDetector("X", "v", 1, "s"), nullptr);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers are joined, so the reader keeps taking periods for as long as attacks
  // come in. Attacks reported after its last look remain in the statistics, and the take below
  // adds them.
  done = true;
  reader.join();
  if (auto text = Stats().TakePeriodReport()) {
    reported += std::stoul(text->substr(text->find("Total attacks: ") + 15));
  }
  EXPECT_EQ(reported, static_cast<size_t>(kThreads * kPerThread));
}

// Uses a Statistics of its own, apart from Stats(). AddURL counts a request too, which makes the
// total 3. The lengths go up and down again so that the longest, 40, differs from the last, 25.
// Reset clears the request count but leaves the longest length and the hits of each URL.
TEST_F(ReportTest, UrlTableSurvivesResetAndKeepsTheLongest) {
  Statistics s;
  for (size_t len : {10u, 40u, 25u}) {
    http::Request req;
    // One letter fewer than len, as the slash counts towards the length.
    req.URL.Path = "/" + std::string(len - 1, 'a');
    s.AddURL(req);
  }
  EXPECT_EQ(s.GetTotalRequests(), 3u);
  EXPECT_EQ(s.GetMaxURLLength(), 40u);
  s.Reset();
  EXPECT_EQ(s.GetMaxURLLength(), 40u);
  EXPECT_EQ(s.URLHits("/" + std::string(9, 'a')), 1);
  EXPECT_EQ(s.GetTotalRequests(), 0u);
}

}  // namespace
}  // namespace zolt

namespace zolt {
namespace {

// Gives the tests on counting a suite name of their own with the same set-up.
class TallyTest : public ReportTest {};

// Records as the checks report them, each kept one by one beside the
// statistics' counts: the period text made from the counts must be the one
// made record by record.
TEST_F(TallyTest, CountedPeriodTextEqualsTheRecordByRecordText) {
  // Makes n records that differ in payload alone: with prefix "p" the values are p0, p1 and so on,
  // so the payload section gets n rows while the others get one.
  auto many = [](int n, const char* prefix) {
    std::vector<Rec> recs;
    static std::vector<std::string> texts;  // outlives the records' pointers
    // Short strings keep their characters inside the string object, so growing the vector would
    // move them and leave the c_str() pointers already handed out dangling. Reserving first
    // prevents this as long as all calls together stay within 100000 texts.
    texts.reserve(100000);
    for (int i = 0; i < n; ++i) {
      texts.push_back(prefix + std::to_string(i));
      recs.push_back({"URL", "SQL", "s", texts.back().c_str(), "9.9.9.9:1", ""});
    }
    return recs;
  };
  const std::string longValue(5000, 'v');
  const std::string forged = "1\r\n2026/12/15 00:00:00 attack:  6.6.6.6 -- FORGED LINE";
  struct Case {
    const char* name;
    std::vector<Rec> recs;
  };
  const Case cases[] = {
      {"one record", {{"URL", "SQL", "M", "V", "9.9.9.9:1", ""}}},
      {"mixed vectors, sanitized records, no address",
       {{"URL", "SQL", "union", "1 union", "9.9.9.9:1", "1.2.3.4"},
        {"COOKIE", "SHELL", "/bin/sh", "sh", "[::1]:1", ""},
        {"URL", nullptr, nullptr, nullptr, "8.8.8.8:1", ""},
        {"DOMAIN", "DOMAIN", "x", "x", "garbage", ""},
        {"URL", "SQL", "union", "1 union", "9.9.9.9:1", "1.2.3.4"}}},
      {"a long payload and control bytes",
       {{"FORM", "SQL", "union", longValue.c_str(), "9.9.9.9:1", ""},
        {"FORM", "SQL", "union", forged.c_str(), "9.9.9.9:1", "a\r\nb"}}},
      {"as many payloads as a section shows", many(CountTable::kMaxShown, "p")},
  };
  for (const auto& c : cases) {
    Stats().Reset();
    AttackList list;
    for (const auto& r : c.recs) {
      auto req = RequestFrom(r.remote, r.xff);
      // Report counts the record in Stats() and returns the same record for the list, so both
      // sides of the comparison see identical input.
      list.Items.push_back(
          r.scope ? Report(r.vector, http::ClientAddressOf(*req, AnyProxy()), newDetector(r.scope, r.value, 10, r.sample), nullptr)
                  : Report(r.vector, http::ClientAddressOf(*req, AnyProxy()), nullptr, std::make_shared<FakeSanitized>()));
    }
    auto text = Stats().TakePeriodReport();
    ASSERT_TRUE(text.has_value()) << c.name;
    // Report adds no request, so that total is 0 in each case. The list text has no totals line of
    // its own, which is why the heading is put in front here.
    EXPECT_EQ(*text, "Total requests: 0 \nTotal attacks: " + std::to_string(c.recs.size()) +
                         " \n\n" + list.String())
        << c.name;
    EXPECT_EQ(text->find("\r"), std::string::npos) << c.name;
    EXPECT_EQ(text->find("\nFORGED"), std::string::npos) << c.name;
  }
}

// The rows of one section: the text from after its "=" line to its end.
std::vector<std::string> Rows(const std::string& table) {
  // getline drops the line feeds and yields no extra empty line after the last one, so the number
  // of elements is the number of rows.
  std::vector<std::string> rows;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

TEST_F(TallyTest, ASectionPastTheBoundShowsTheMostFrequentAndOneLineForTheRest) {
  constexpr size_t kShown = CountTable::kMaxShown, kKept = CountTable::kMaxKept;
  constexpr size_t kTold = CountTable::kMaxLeftOutDistinct;
  struct Case {
    const char* name;
    size_t distinct;  // texts seen once each, after the frequent ones
    std::string last;
  };
  // Two frequent texts join the distinct ones. With kShown - 2 of those the section is exactly
  // full and its last row is zlast; one more leaves out one text with one hit. For 3000, kShown -
  // 2 = 98 single texts are shown beside the frequent two, and 3000 - 98 = 2902 are left out. Past
  // the last bound the number of entries can no longer be told exactly: the line says "over" and
  // gives the kept but unshown texts plus kTold, while the number of hits stays exact.
  const Case cases[] = {
      {"at the bound", kShown - 2, "    7: zlast"},
      {"one over", kShown - 1, "  ...: 1 more entries with 1 hits left out"},
      {"over the texts counted one by one", 3000,
       "  ...: 2902 more entries with 2902 hits left out"},
      {"over the texts told apart", kKept + kTold + 10,
       "  ...: over " + std::to_string(kKept - kShown + kTold) + " more entries with " +
           std::to_string(kKept + kTold + 10 - (kShown - 2)) + " hits left out"},
  };
  for (const auto& c : cases) {
    CountTable t;
    // Two frequent texts, seen first and last: both must be shown.
    for (int i = 0; i < 5; ++i) t.Add("first");
    for (size_t i = 0; i < c.distinct; ++i) t.Add("t" + std::to_string(i));
    // In the larger cases this text arrives after thousands of others, yet it must still be shown
    // with all seven of its hits.
    for (int i = 0; i < 7; ++i) t.Add("zlast");
    t.Add("");  // not counted
    std::string out;
    t.AppendRows(out);
    auto rows = Rows(out);
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows.back(), c.last) << c.name;
    // The 2 stands for the frequent texts. An overflowing section has one row more than kShown,
    // the line for the rest, and the order check below leaves that line out.
    const bool over = c.distinct + 2 > kShown;
    EXPECT_EQ(rows.size(), over ? kShown + 1 : c.distinct + 2) << c.name;
    // The text of a row begins at offset 7, after five places for the count, a colon and a space;
    // the order check compares from there.
    EXPECT_EQ(rows.front(), "    5: first") << c.name;
    EXPECT_NE(out.find("    7: zlast\n"), std::string::npos) << c.name;
    // The rows shown stay in the order of their texts.
    EXPECT_TRUE(std::is_sorted(
        rows.begin(), rows.end() - (over ? 1 : 0),
        [](const std::string& a, const std::string& b) { return a.substr(7) < b.substr(7); }))
        << c.name;
  }
}

TEST_F(TallyTest, APeriodOfAFloodIsShortAndCountsEveryAttack) {
  Log().Discard();
  constexpr int kAttacks = 20000;
  for (int i = 0; i < kAttacks; ++i) {
    // Odd numbers share one payload, which gets 10000 hits; even ones bring 10000 texts seen once.
    // Of these 10001 texts 100 are shown, which leaves 9901 with one hit each.
    const std::string payload = i % 2 ? "1 union select" : "rand" + std::to_string(i);
    // The first 3000 records all have different forwarded addresses, so the address section
    // overflows as well as the payload section.
    Report("URL", http::ClientAddressOf(*RequestFrom("9.9.9.9:1", "10." + std::to_string(i % 3000 / 256) + "." +
                                                         std::to_string(i % 256) + ".1"), AnyProxy()),
           newDetector("SQL", payload, 10, "union"), nullptr);
  }
  auto text = Stats().TakePeriodReport();
  ASSERT_TRUE(text.has_value());
  // A limit of 64 KiB for 20000 attacks: the text must not grow with the number of distinct
  // payloads.
  EXPECT_LT(text->size(), 64u << 10);
  EXPECT_NE(text->find("Total attacks: 20000 \n"), std::string::npos);
  EXPECT_NE(text->find("\t10000: 1 union select\n"), std::string::npos);
  EXPECT_NE(text->find("\t  ...: 9901 more entries with 9901 hits left out\n"), std::string::npos);
}

// Many threads report while the period reports are taken: every attack is
// in exactly one period, and each period's sections add up to its count
// even when they overflow.
TEST_F(TallyTest, ConcurrentReportsAndPeriodsAddUp) {
  constexpr int kThreads = 4, kPerThread = 3000;
  std::atomic<bool> done{false};
  uint64_t reported = 0;
  // Keeps the whole text of a period that does not add up, to be printed once the threads have
  // ended. Like the sum above, it is used by the reader thread and, after the join, by the main
  // thread, so it needs no lock.
  std::vector<std::string> failures;
  auto take = [&] {
    auto text = Stats().TakePeriodReport();
    // No attack since the last period, so there is nothing to add.
    if (!text) return;
    const uint64_t n = std::stoull(text->substr(text->find("Total attacks: ") + 15));
    reported += n;
    // Payload rows and the overflow line add up to the period's count.
    const std::string payloads = text->substr(text->find("# Payloads"));
    uint64_t sum = 0;
    std::istringstream in(payloads);
    for (std::string line; std::getline(in, line);) {
      unsigned long long hits = 0, count = 0;
      // Tries the exact overflow line first and then the one with "over"; a result of 2 means both
      // numbers were read. White space in a format matches any run of white space, so the tab and
      // the padding of the count need no exact match. Heading, bar and closing line fit none of
      // the formats and add nothing.
      if (std::sscanf(line.c_str(), "\t  ...: %llu more entries with %llu hits", &count, &hits) ==
              2 ||
          std::sscanf(line.c_str(), "\t  ...: over %llu more entries with %llu hits", &count,
                      &hits) == 2) {
        sum += hits;
      } else if (std::sscanf(line.c_str(), "\t%llu: ", &hits) == 1) {
        sum += hits;
      }
    }
    if (sum != n) failures.push_back(*text);
  };
  std::thread reader([&] {
    while (!done.load()) take();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number keeps the writers' texts apart, and each text comes twice per thread,
        // so up to 4 * 1500 = 6000 different payloads can meet in one period, far more than a
        // section shows.
        const std::string payload = "p" + std::to_string(t) + "-" + std::to_string(i % 1500);
        Report("URL", http::ClientAddress{}, newDetector("X", payload, 1, "s"), nullptr);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  // Collects what was reported after the reader's last take; without it the sum could fall short.
  take();
  EXPECT_EQ(reported, static_cast<uint64_t>(kThreads * kPerThread));
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace zolt

namespace zolt {
namespace {

// The form check decodes its values before it scans them, so a form value
// "%0d%0a2026/12/15 ..." reaches the record with a real line break; the URL
// and cookie checks report their values still encoded, and the client's
// address comes from a header. Whatever the field, one record is one line
// of attacks.log.
TEST_F(ReportTest, ARecordIsOneLineOfTheAttackLogWhateverItsTexts) {
  // A line break followed by text in the shape of a log entry. If the break got through, the rest
  // would stand in the log as a record of its own.
  const std::string forged = "\r\n2026/12/15 00:00:00 attack:  6.6.6.6 -- FORGED LINE";
  struct Case {
    const char* vector;
    std::string value, xff, sample;
  };
  const Case cases[] = {
      {"FORM", "name=x" + forged, "", "union"},
      {"URL", "/search?q=1%0d%0a2026/12/15%2000:00:00%20attack:%20%206.6.6.6", "", "union"},
      {"COOKIE", "1" + forged, "", "union"},
      {"URL", "1 union select", "1.2.3.4" + forged, "union"},
      {"DOMAIN", "x", "", "bad\x1b[2J" + forged},
  };
  testing::TempDir dir;
  {
    auto g = std::make_shared<Logger>(Logger::Discard(), "", Logger::kStdFlags);
    auto m = LogManager::NewLogManager(g, nullptr, g);
    for (const auto& c : cases) {
      auto req = RequestFrom("9.9.9.9:1", c.xff);
      auto a = Report(c.vector, http::ClientAddressOf(*req, AnyProxy()), newDetector("SQL", c.value, 10, c.sample), nullptr);
      // Checked on the record itself, before the logger gets it: the escaping belongs to String()
      // and does not depend on how the log writes its lines.
      EXPECT_EQ(a->String().find_first_of("\r\n\x1b"), std::string::npos) << a->String();
      m->ReportAttack(a->String());
    }
    // Flushing before the manager goes out of scope makes sure the records are in the file when it
    // is read back below.
    m->Flush();
  }
  std::ifstream in("attacks.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // This is the one-line rule in numbers: five records must give five lines, and a single
  // surviving line feed would make a sixth. It is fatal because the loop below indexes the cases
  // by line number.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(std::string("-- ATTACK on ") + cases[i].vector), std::string::npos)
        << lines[i];
  }
  // The break is not dropped but written as the visible characters \r\n, so the log still shows
  // what the value contained.
  EXPECT_NE(lines[0].find("name=x\\r\\n2026/12/15 00:00:00 attack:  6.6.6.6 -- FORGED LINE"),
            std::string::npos)
      << lines[0];
  auto text = Stats().TakePeriodReport();
  ASSERT_TRUE(text.has_value());
  // The period text has line feeds of its own, so they cannot be searched for as such; a line that
  // begins with the forged date would show that one came from a value.
  EXPECT_EQ(text->find_first_of("\r\x1b"), std::string::npos);
  EXPECT_EQ(text->find("\n2026"), std::string::npos);
}

}  // namespace
}  // namespace zolt
