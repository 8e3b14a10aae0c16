#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log/log_manager.h"
#include "platform/color.h"
#include "report/attack.h"
#include "report/statistics.h"
#include "report/user.h"

namespace zolt {
namespace {

std::shared_ptr<http::Request> RequestFrom(const std::string& remote, const std::string& xff) {
  auto req = std::make_shared<http::Request>();
  req->RemoteAddr = remote;
  if (!xff.empty()) req->Header.Add("X-Forwarded-For", xff);
  return req;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::color::SetEnabled(false);
    Log().Discard();
    Stats().Reset();
  }
};

TEST_F(ReportTest, ClientAddressComesFromTheFirstForwardedEntry) {
  struct Case {
    std::string remote, xff, ip, direct, text;
  };
  const Case cases[] = {
      {"9.9.9.9:1234", "", "9.9.9.9", "9.9.9.9", "9.9.9.9"},
      {"9.9.9.9:1234", "1.2.3.4, 5.6.7.8", "1.2.3.4", "9.9.9.9", "1.2.3.4 (9.9.9.9)"},
      {"9.9.9.9:1234", "1.2.3.4 5.6.7.8", "1.2.3.4", "9.9.9.9", "1.2.3.4 (9.9.9.9)"},
      {"9.9.9.9:1234", ",1.2.3.4", "", "9.9.9.9", " (9.9.9.9)"},
      {"[::1]:1234", "", "::1", "::1", "::1"},
      {"garbage", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto user = NewUser(RequestFrom(c.remote, c.xff));
    EXPECT_EQ(user->IP, c.ip) << c.xff;
    EXPECT_EQ(user->DirectIP, c.direct) << c.remote;
    EXPECT_EQ(user->String(), c.text);
  }
}

struct FakeSanitized : SanitizedFields {
  std::vector<std::string> ChangedFields() const override { return {"a", "b"}; }
  std::string FieldValuesText() const override { return "map[a:1 b:2]"; }
};

TEST_F(ReportTest, RecordTexts) {
  auto req = RequestFrom("9.9.9.9:1", "1.2.3.4");
  auto withDetector = Report("URL", req, newDetector("SQL", "V", 40, "M"), nullptr);
  EXPECT_EQ(withDetector->String(), "1.2.3.4 (9.9.9.9) -- ATTACK on URL by SQL=[M] +40p -- V");
  auto withSanitizer = Report("URL", req, nullptr, std::make_shared<FakeSanitized>());
  EXPECT_EQ(withSanitizer->String(),
            "1.2.3.4 (9.9.9.9) -- SANITIZE on URL --  Sanitized=[a b], All=map[a:1 b:2]");
  Attack bare;
  bare.User = NewUser(RequestFrom("9.9.9.9:1", ""));
  bare.AddMessage("note");
  EXPECT_EQ(bare.String(), "9.9.9.9  (note)");
  EXPECT_EQ(Stats().AttackCount(), 2u);
}

TEST_F(ReportTest, ColumnCountsSkipEmptyTexts) {
  AttackList list;
  auto add = [&](const char* vector, std::shared_ptr<InjectionDetector> d, const char* xff) {
    auto a = std::make_shared<Attack>();
    a->Vector = vector;
    a->Detector = std::move(d);
    a->User = NewUser(RequestFrom("9.9.9.9:1", xff));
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
  for (int i = 0; i < 7; ++i) one.Items.push_back(a);
  EXPECT_NE(one.String().find("\t# Attack vectors\n\t" + bar + "\n\t    7: SQL\n\t\n"),
            std::string::npos);
}

TEST_F(ReportTest, PeriodReportTakesTextAndResetsInOneStep) {
  auto& s = Stats();
  EXPECT_EQ(s.IncTotalRequests(), 1u);
  s.IncTotalRequests();
  s.IncTotalRequests();
  EXPECT_FALSE(s.TakePeriodReport().has_value());  // quiet: nothing printed, nothing reset
  EXPECT_EQ(s.GetTotalRequests(), 3u);
  Report("DOMAIN", RequestFrom("9.9.9.9:1", ""), newDetector("DOMAIN", "x", 20, "x"), nullptr);
  auto text = s.TakePeriodReport();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("Total requests: 3 \nTotal attacks: 1 \n\n\t# Attack vectors\n", 0), 0u);
  EXPECT_EQ(s.GetTotalRequests(), 0u);
  EXPECT_EQ(s.AttackCount(), 0u);
  EXPECT_FALSE(s.TakePeriodReport().has_value());
}

// One record of a period as the checks report it: with a detector (scope
// given) or with a sanitizer only (scope null).
struct Rec {
  const char* vector;
  const char* scope;
  const char* sample;
  const char* value;
  const char* remote;
  const char* xff;
};

void ReportAll(const std::vector<Rec>& recs) {
  for (const auto& r : recs) {
    auto req = RequestFrom(r.remote, r.xff);
    if (r.scope) {
      Report(r.vector, req, newDetector(r.scope, r.value, 10, r.sample), nullptr);
    } else {
      Report(r.vector, req, nullptr, std::make_shared<FakeSanitized>());
    }
  }
}

// A section of the period text with its rows given literally.
std::string Section(const char* heading, std::vector<std::string> rows) {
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
           Section("# IPs",
                   {"    2: 1.2.3.4", "    1: 8.8.8.8", "    1: 9.9.9.9", "    1: ::1"}) +
           Section("# Payloads",
                   {"    1: /bin/sh -c", "    2: 1 union select", "    1: 2 union select"}) +
           "\t"},
      {"a client without an address is not counted",
       1,
       {{"DOMAIN", "DOMAIN", "x.example", "x.example", "garbage", ""}},
       "Total requests: 1 \nTotal attacks: 1 \n\n" + Section("# Attack vectors", {"    1: DOMAIN"}) +
           Section("# Scopes", {"    1: DOMAIN"}) + Section("# Samples", {"    1: x.example"}) +
           Section("# IPs", {}) + Section("# Payloads", {"    1: x.example"}) + "\t"},
  };
  for (const auto& c : cases) {
    Stats().Reset();
    for (int i = 0; i < c.requests; ++i) Stats().IncTotalRequests();
    ReportAll(c.recs);
    auto text = Stats().TakePeriodReport();
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST_F(ReportTest, NoAttackIsLostOrCountedTwiceUnderConcurrentReports) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::atomic<bool> done{false};
  size_t reported = 0;
  std::thread reader([&] {
    while (!done.load()) {
      if (auto text = Stats().TakePeriodReport()) {
        auto pos = text->find("Total attacks: ") + 15;
        reported += std::stoul(text->substr(pos));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kPerThread; ++i) {
        Report("URL", nullptr, newDetector("X", "v", 1, "s"), nullptr);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  if (auto text = Stats().TakePeriodReport()) {
    reported += std::stoul(text->substr(text->find("Total attacks: ") + 15));
  }
  EXPECT_EQ(reported, static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(ReportTest, UrlTableSurvivesResetAndKeepsTheLongest) {
  Statistics s;
  for (size_t len : {10u, 40u, 25u}) {
    http::Request req;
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
