/*
 * Checks the configuration that NewConfiguration returns after defaults and derived values have
 * been applied, and the example file that a load writes next to it. Load puts the given text into
 * zolt.yml and builds from it, so every caller needs a live TempDir. Refused input does not yield
 * a null result: it shows in IsDefaultParams and in a counted log line. The example is written by
 * a separate task, so its test has to wait for a log line before it reads the file.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

using testing::LogCapture;
using testing::TempDir;
using List = std::vector<std::string>;

// Callers dereference the result without a null check, also after bad input, and use
// IsDefaultParams to tell a refused file from an accepted one.
std::shared_ptr<Configuration> Load(const std::string& text) {
  std::ofstream("zolt.yml", std::ios::binary) << text;
  return Configuration::NewConfiguration("zolt.yml");
}

// Accepts ASCII letters only and is true for an empty string, so the length has to be checked
// separately.
bool AllLetters(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The value survives only when both port 80 and port 443 are fronts and the domain qualifies. An
// explicit true with 443 alone still ends as false, 8443 does not stand in for 443, and the "a.zq"
// domain is not enough even with both fronts.
TEST(Defaults, AlwaysHTTPSNeedsTwoFrontsAndATLSDomain) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"Routes: {80->:8080: a.example, 443->:8080: a.example}\n", true},
      {"Routes: {80->:8080: a.example, 443->:8080: a.example}\nAlwaysHTTPS: false\n", false},
      {"Routes: {443->:8080: a.example}\nAlwaysHTTPS: true\n", false},
      {"Routes: {80->:8080: a.example, 8443->:8080: a.example}\n", false},
      {"Routes: {80->:8080: a.zq, 443->:8080: a.zq}\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(Load(c.text)->AlwaysHTTPS, c.want) << c.text;
  }
}

// Zero and negative sizes fall back to the default, so URLLength -5 becomes 250 and UploadSizeMB
// -3 becomes 5. CaptchaLength is the exception: 0 becomes 6, but -1 is kept. A Methods list
// replaces the default list instead of extending it, so [PUT] leaves only PUT.
TEST(Defaults, ScalarValues) {
  struct Case {
    const char* text;
    int64_t url, captcha, header, upload;
    List methods;
  } cases[] = {
      {"", 250, 6, 1, 5, {"GET", "POST", "HEAD"}},
      {"URLLength: 0\nCaptchaLength: 0\nHeaderSizeMB: 0\nUploadSizeMB: -3\n", 250, 6, 1, 5,
       {"GET", "POST", "HEAD"}},
      {"URLLength: -5\nCaptchaLength: -1\nHeaderSizeMB: 3\nUploadSizeMB: 20\nMethods: [PUT]\n",
       250, -1, 3, 20, {"PUT"}},
      {"URLLength: 1\nCaptchaLength: 9\n", 1, 9, 1, 5, {"GET", "POST", "HEAD"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    EXPECT_EQ(cfg->URLLength, c.url) << c.text;
    EXPECT_EQ(cfg->CaptchaLength, c.captcha) << c.text;
    EXPECT_EQ(cfg->HeaderSizeMB, c.header) << c.text;
    EXPECT_EQ(cfg->UploadSizeMB, c.upload) << c.text;
    EXPECT_EQ(cfg->Methods, c.methods) << c.text;
    EXPECT_EQ(cfg->CSRFField, "zolt-CSRF") << c.text;
  }
}

// A bare number counts seconds, so 1 gives 1000 ms, and units add up: 1m30s is 60 + 30 seconds, or
// 90000 ms. Zero, a null value and an absent key all give ten seconds.
TEST(Defaults, GracePeriod) {
  struct Case {
    const char* text;
    int64_t wantMillis;
  } cases[] = {
      {"", 10000},
      {"GracePeriod: 0\n", 10000},
      {"GracePeriod:\n", 10000},
      {"GracePeriod: 1\n", 1000},
      {"GracePeriod: 1m30s\n", 90000},
      {"GracePeriod: 250ms\n", 250},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    EXPECT_FALSE(cfg->IsDefaultParams()) << c.text;
    EXPECT_EQ(cfg->GracePeriod.count(), c.wantMillis) << c.text;
  }
  // A value that is no duration is a load error naming its line.
  for (const char* text : {"URLLength: 5\nGracePeriod: -3s\n", "URLLength: 5\nGracePeriod: soon\n"}) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(text);
    EXPECT_TRUE(cfg->IsDefaultParams()) << text;
    EXPECT_EQ(log.Count("ERR: CONFIG: yaml: line 2: "), 1) << text;
  }
}

// Zero is a legal value here and is also the default, so it is not replaced as it is for
// URLLength. The accepted range is 0 to 256 with both ends included; -1 and 257 lie just outside
// it and refuse the whole file.
TEST(Defaults, IoThreads) {
  for (auto [text, want] : {std::pair{"", 0}, {"IoThreads: 0\n", 0}, {"IoThreads: 1\n", 1},
                            {"IoThreads: 256\n", 256}}) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(Load(text)->IoThreads, want) << text;
  }
  // Out of range or not a number: a load error naming its line.
  for (const char* text : {"URLLength: 5\nIoThreads: -1\n", "URLLength: 5\nIoThreads: 257\n",
                           "URLLength: 5\nIoThreads: many\n"}) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(text);
    EXPECT_TRUE(cfg->IsDefaultParams()) << text;
    EXPECT_EQ(log.Count("ERR: CONFIG: yaml: line 2: "), 1) << text;
  }
}

// Zero or absence gives 200, while -1 has to pass through unchanged and must not be treated as
// unset.
TEST(Defaults, ReportLinesPerSecond) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 200},
      {"ReportLinesPerSecond: 0\n", 200},
      {"ReportLinesPerSecond: 5000\n", 5000},
      {"ReportLinesPerSecond: -1\n", -1},  // no limit
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(Load(c.text)->ReportLinesPerSecond, c.want) << c.text;
  }
}

// The configured text only decides whether the feature is on. The last row holds a dash in literal
// quotes, which IsCSRF would call off in its raw form; once the defaults have replaced it with
// generated letters it counts as on.
TEST(Defaults, CSRFSecret) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"", false},
      {"CSRFSecret: \"\"\n", false},
      {"CSRFSecret: \"-\"\n", false},
      {"CSRFSecret: my secret\n", true},
      {"CSRFSecret: '\"-\"'\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    EXPECT_EQ(cfg->IsCSRF(), c.on) << c.text;
    if (c.on) {
      // The length is 32 whatever the file says, so "my secret" itself is never used as the
      // secret.
      EXPECT_EQ(cfg->CSRFSecret.size(), 32u);
      EXPECT_TRUE(AllLetters(cfg->CSRFSecret)) << cfg->CSRFSecret;
      // A fresh secret at every application of the defaults.
      EXPECT_NE(Load(c.text)->CSRFSecret, cfg->CSRFSecret);
    } else {
      // Every way of being off, including an absent or empty value, is stored as a single dash.
      EXPECT_EQ(cfg->CSRFSecret, "-");
    }
  }
}

TEST(Defaults, SkipRules) {
  TempDir dir;
  LogCapture log;
  auto cfg = Load(
      "SkipSanitize: {' posts ': 'a, b,,a', cookies: sid}\n"
      "SkipDetection: {cookies: sid, get: q, headers: x, s: y, Gets: ' q , r'}\n");
  // Keys are trimmed and mapped to a scope, and the value is split at commas. 'a, b,,a' gives a
  // and b: blanks are stripped, the empty item is dropped and the second a is a duplicate.
  EXPECT_EQ(cfg->skipSanitize, (List{"FORM:a", "FORM:b", "COOKIE:sid"}));
  // "headers" and "s" name no scope and are dropped without failing the load. "Gets" means the
  // same scope as "get", so its q repeats URL:q and only r is added, in file order.
  EXPECT_EQ(cfg->skipDetection, (List{"COOKIE:sid", "URL:q", "URL:r"}));
}

// Two separate directories and loads: the first shows the full defaults, the second shows how each
// map treats a partly filled one.
TEST(Defaults, UploadTypesIPAndLogs) {
  {
    TempDir dir;
    LogCapture log;
    auto cfg = Load("");
    ASSERT_EQ(cfg->UploadTypes.size(), 4u);
    EXPECT_EQ(*cfg->UploadTypes.get(".jpg"), "image/jpg, image/jpeg, image/pjpeg");
    EXPECT_EQ(*cfg->UploadTypes.get(".jpeg"), "image/jpg, image/jpeg, image/pjpeg");
    EXPECT_EQ(*cfg->UploadTypes.get(".png"), "image/png");
    EXPECT_EQ(*cfg->UploadTypes.get(".gif"), "image/gif");
    EXPECT_EQ(*cfg->IP.get("Whitelist"), (List{"127.0.0.1", "127.0.0.2"}));
    EXPECT_EQ(*cfg->IP.get("Graylist"), (List{"127.0.0.3"}));
    EXPECT_EQ(*cfg->IP.get("Blacklist"), (List{"127.0.0.4"}));
    EXPECT_EQ(*cfg->Logs.get("All"), "all.log");
    EXPECT_EQ(*cfg->Logs.get("Errors"), "all.log");
    EXPECT_EQ(*cfg->Logs.get("Injections"), "injections.log");
    EXPECT_EQ(*cfg->Logs.get("Sanitized"), "all.log");
  }
  {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(
        "UploadTypes: {pdf: application/pdf, png: image/x-png, .png: image/png, '': none}\n"
        "IP: {Whitelist: [1.2.3.4]}\n"
        "Logs: {All: mine.log, Errors: ''}\n");
    // Four entries become three because keys get a leading dot unless they have one. "png" and
    // ".png" then collide and the first keeps its value, while the empty key becomes a lone dot.
    EXPECT_EQ(cfg->UploadTypes.size(), 3u);
    EXPECT_EQ(*cfg->UploadTypes.get(".pdf"), "application/pdf");
    EXPECT_EQ(*cfg->UploadTypes.get(".png"), "image/x-png");
    EXPECT_EQ(*cfg->UploadTypes.get("."), "none");
    EXPECT_FALSE(cfg->UploadTypes.contains("pdf"));
    // A given IP map replaces the default lists as a whole; nothing is merged in.
    EXPECT_EQ(cfg->IP.size(), 1u);
    EXPECT_FALSE(cfg->IP.contains("Blacklist"));
    // Logs, unlike IP, are completed key by key. An entry that is present but empty counts as set,
    // so Errors stays empty while the absent Injections gets its default.
    EXPECT_EQ(*cfg->Logs.get("All"), "mine.log");
    EXPECT_EQ(*cfg->Logs.get("Errors"), "");
    EXPECT_EQ(*cfg->Logs.get("Injections"), "injections.log");
  }
}

// Compared byte for byte, so a change to the generated text, spelling and tabs included, must be
// repeated here. It loads although README occurs four times, since repeated keys are tolerated,
// and its tabs are turned into blanks before parsing.
constexpr const char* kExample =
    "README: Remove unnecessary and defaults will be used.\n"
    "README: Move this example file to \"zolt.yml\"\n"
    "README: Most of the fields are reloaded automatically.\n"
    "README: Documentation can be found here https://docs.zolt.dev/routes\n"
    "\n"
    "\n"
    "# Default=true; To disable set to false\n"
    "AlwaysHTTPS: false\n"
    "\n"
    "# Do not allow URL requests with more than N characters\n"
    "URLLength: 250\n"
    "\n"
    "# Listenings and mapping ports (NOT auto-reloaded)\n"
    "Routes:\n"
    "\t80->localhost:8080: mydomain.zq, www.mydomain.zq\n"
    "\t443->127.0.0.1:8080: mydomain.zq, www.mydomain.zq\n"
    "\n"
    "\n"
    "# Manually creted SSL certificates if not using AutoCert option. (NOT auto-reloaded)\n"
    "Certs:\n"
    "\tmydomain.zq: /etc/ssl/mydomain.crt, /etc/ssl/private/mydomain.key\n"
    "\twww.mydomain.zq: /etc/ssl/mydomain.crt, /etc/ssl/private/mydomain.key\n"
    "\n";

TEST(ExampleFile, WrittenAtEveryLoadAndLoadsBack) {
  TempDir dir;
  LogCapture log;
  auto cfg = Load("");
  // The empty file supplies the two variable lines: AlwaysHTTPS is false because there are no
  // routes, and URLLength is the default 250.
  EXPECT_EQ(cfg->String(), kExample);
  // The writer is a task of its own; wait for its line.
  for (int i = 0; i < 200 && log.Count("Config example file created: ") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait ends after 200 rounds of 10 ms, about two seconds, so a line that does not arrive
  // fails here instead of hanging. The read below relies on this line having been logged after the
  // write.
  EXPECT_EQ(log.Count("Config example file created: " + dir.path() + "/example.zolt.yml"), 1);
  auto written = platform::ReadFile("example.zolt.yml", 1 << 20);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, kExample);

  // The example is a loadable configuration.
  auto again = Configuration::NewConfiguration("example.zolt.yml");
  ASSERT_FALSE(again->IsDefaultParams());
  EXPECT_EQ(again->Routes->Len(), 2u);
  EXPECT_EQ(*again->Certs.get("www.mydomain.zq"),
            "/etc/ssl/mydomain.crt, /etc/ssl/private/mydomain.key");
  EXPECT_EQ(again->URLLength, 250);

  // The newline in front ties the match to the start of a line, so a mention inside a comment line
  // would not count.
  EXPECT_NE(ExampleFileText(true, 7).find("\nAlwaysHTTPS: true\n"), std::string::npos);
  EXPECT_NE(ExampleFileText(true, 7).find("\nURLLength: 7\n"), std::string::npos);
}

TEST(ExampleFile, FailedWriteIsSilent) {
  TempDir dir;
  LogCapture log;
  // A directory under the target name makes the write fail whatever the user's rights are, which a
  // read-only file would not do for root.
  ASSERT_EQ(::mkdir("example.zolt.yml", 0755), 0);
  Configuration cfg;
  cfg.WriteToFile("example.zolt.yml");
  EXPECT_EQ(log.Lines().size(), 0u);
}

}  // namespace
}  // namespace zolt
