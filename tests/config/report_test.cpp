/*
 * Builds configurations in memory, renders them with StartupReport and searches the text for exact
 * lines. WithRoutes supplies the common record and Has does the searching, so a test sets only the
 * fields it is about. Colour is a process-wide switch, so each test sets it before rendering:
 * escape codes inside a line would break the plain-text matches.
 */
#include <gtest/gtest.h>

#include "config/startup_report.h"
#include "platform/color.h"
#include "platform/strings.h"

namespace zolt {
namespace {

// The raw routes go in before setIndirectParams, which can work only from values present when it
// runs. Fields that a test sets on the returned record are seen by StartupReport alone.
Configuration WithRoutes(std::initializer_list<std::pair<const char*, const char*>> routes) {
  Configuration c;
  for (const auto& [k, v] : routes) c.RawRoutes.set(k, v);
  c.path = "/etc/zolt/zolt.yml";
  c.setIndirectParams();
  c.Methods = {"GET", "POST"};
  c.UploadSizeMB = 5;
  c.UploadTypes.set(".png", "image/png");
  c.UploadTypes.set(".gif", "image/gif");
  c.HeaderSizeMB = 1;
  c.URLLength = 250;
  c.CSRFSecret = "-";
  c.CSRFField = "zolt-CSRF";
  return c;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StartupReport, PlainText) {
  platform::color::SetEnabled(false);
  Configuration c = WithRoutes({{"80->127.0.0.1:8080", "a.example, b.example"}});
  CatalogueCounts counts{4911, 87836, 47, 62, 7, {}};
  std::string r = StartupReport(c, counts);
  std::string rule = std::string(80, '-') + "\n";
  // rfind with position 0 can match only at the front, so this checks that the report opens with
  // the rule of 80 dashes; the substr comparison below checks that it ends with the same rule.
  EXPECT_EQ(r.rfind(rule, 0), 0u);
  EXPECT_TRUE(Has(r, "  v2.3.5\n"));
  EXPECT_TRUE(Has(r, " [            :80 ] <- - - zolt - - -> [ 127.0.0.1:8080 ] a.example, b.example\n"));
  EXPECT_TRUE(Has(r, "-- Config file                -f /etc/zolt/zolt.yml \n"));
  // The single route listens on port 80 and no certificates are set, so the SSL lines are left out
  // altogether.
  EXPECT_FALSE(Has(r, "SSL*"));
  EXPECT_TRUE(Has(r, "-- Methods                    [GET POST] \n"));
  EXPECT_TRUE(Has(r, "-- Upload Size/Types          (5 MB) [.png .gif]  \n"));
  EXPECT_TRUE(Has(r, "-- Header Size                1 MB  \n"));
  EXPECT_TRUE(Has(r, "-- URL                         Length:250 \n"));
  EXPECT_TRUE(Has(r, "-- HTML Samples               4911 \n"));
  EXPECT_TRUE(Has(r, "-- CLI Samples                87836 \n"));
  EXPECT_TRUE(Has(r, "-- SQL Samples                47   \n"));
  EXPECT_TRUE(Has(r, "-- WINDOWS Samples            7    \n"));
  EXPECT_TRUE(Has(r, "-- Exception Samples          0    \n"));
  EXPECT_TRUE(Has(r, "-- CSRF Secret                -\n"));
  EXPECT_TRUE(Has(r, "-- CSRF Field                 zolt-CSRF\n"));
  EXPECT_EQ(r.substr(r.size() - rule.size()), rule);
  EXPECT_EQ(r.find('\x1b'), std::string::npos);
}

TEST(StartupReport, SSLLinesSecretAndEmptyRoutes) {
  platform::color::SetEnabled(false);
  Configuration c = WithRoutes({{"80->:8080", "a.example"}, {"443->:8080", "a.example"}});
  c.Certs.set("a.example", "x, y");
  c.AlwaysHTTPS = true;
  c.AutoCert = false;
  // A real secret is masked one character for one: 32 Q's print as 32 asterisks, whereas the "-"
  // from WithRoutes prints unchanged.
  c.CSRFSecret = std::string(32, 'Q');
  std::string r = StartupReport(c, {});
  EXPECT_TRUE(Has(r, "-- SSL* Certs (pairs)         1 \n"));
  EXPECT_TRUE(Has(r, "-- SSL* Always HTTPS          true \n"));
  EXPECT_TRUE(Has(r, "-- SSL* Auto Cert             false \n"));
  EXPECT_TRUE(Has(r, "-- SSL* InsecureSkipVerify    false \n"));
  EXPECT_TRUE(Has(r, "-- CSRF Secret                " + std::string(32, '*') + "\n"));
  EXPECT_FALSE(Has(r, "QQQ"));

  Configuration none = WithRoutes({});
  EXPECT_TRUE(Has(StartupReport(none, {}), "\n EMPTY ROUTES: No routes added for zolt..\n"));
}

TEST(StartupReport, ExceptionListIsCutAfterTen) {
  platform::color::SetEnabled(false);
  struct Case {
    int n;
    int shown;
    const char* more;
  } cases[] = {{10, 10, nullptr}, {11, 10, "\t.. and 1 more\n"}, {25, 10, "\t.. and 15 more\n"}};
  for (const auto& c : cases) {
    CatalogueCounts counts;
    for (int i = 0; i < c.n; ++i) counts.exceptions.push_back("ex" + std::to_string(i));
    std::string r = StartupReport(WithRoutes({}), counts);
    int shown = 0;
    // The closing bracket keeps ex1 from matching the line of ex10. With 25 exceptions ten such
    // lines are found, and the remaining 15 appear only as a number in the last line.
    for (int i = 0; i < c.n; ++i) shown += Has(r, "\t[ex" + std::to_string(i) + "] \n");
    EXPECT_EQ(shown, c.shown) << c.n;
    EXPECT_EQ(Has(r, ".. and"), c.more != nullptr) << c.n;
    if (c.more) {
      EXPECT_TRUE(Has(r, c.more)) << c.n;
    }
  }
}

TEST(StartupReport, ExposedBackendsAreRed) {
  platform::color::SetEnabled(true);
  struct Case {
    const char* back;
    bool red;
  } cases[] = {{":8080", true}, {"0.0.0.0:8080", true}, {"127.0.0.1:8080", false}};
  for (const auto& c : cases) {
    std::string key = std::string("80->") + c.back;
    std::string r = StartupReport(WithRoutes({{key.c_str(), "a.example"}}), {});
    EXPECT_EQ(Has(r, "\x1b[31m<- - - zolt - - ->\x1b[0m"), c.red) << c.back;
    EXPECT_EQ(Has(r, "\x1b[32m<- - - zolt - - ->\x1b[0m"), !c.red) << c.back;
  }
  // Colour goes off again so that later tests in the process start from plain text.
  platform::color::SetEnabled(false);
}

}  // namespace
}  // namespace zolt
