/*
 * Exercises the reading of a YAML configuration from disk: the rewriting of the text before it is
 * parsed, the type each key ends up with, the errors that leave a filled record alone, and the
 * move of an old dot file. Most cases create a TempDir and a LogCapture, write a file by relative
 * name, call LoadFromFile, and then compare fields and counted log lines. The TempDir has to come
 * first, because relative names resolve inside it. LoadFromFile leaves raw values, so defaults and
 * derived booleans appear only after a separate call.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before a following load opens the file. Binary mode keeps tabs, zero bytes and line ends as
// given.
void Write(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// The conversion works on text, not on parsed keys. A leading tab becomes four spaces, and
// "SupportsPorts:" turns into "SupportsRoutes:" because "Ports:" is replaced inside a longer word
// too. An indented key that starts with "[" gets quotes, since YAML would otherwise read a flow
// list there.
TEST(ConfigText, Conversions) {
  struct Case {
    const char* in;
    const char* want;
    // Whether the call has to report that "Ports:" was replaced.
    bool ports;
  } cases[] = {
      {"Routes:\n\t80->:8080: a\n", "Routes:\n    80->:8080: a\n", false},
      {"Ports:\n  x: y\nSupportsPorts: 1\n", "Routes:\n  x: y\nSupportsRoutes: 1\n", true},
      {"Routes:\n  [::1]:443->[::1]:8080: a.example\n",
       "Routes:\n  \"[::1]:443->[::1]:8080\": a.example\n", false},
      // Up to the last colon-and-blank of the line.
      {"  [a]: b: c\n", "  \"[a]: b\": c\n", false},
      // Lines without leading blanks, and "[" later in a line, stay.
      {"[::1]:443->:80: a\n  x: [a, b]\n", "[::1]:443->:80: a\n  x: [a, b]\n", false},
      {"\t[::1]:80->:81: a\n", "    \"[::1]:80->:81\": a\n", false},
  };
  for (const auto& c : cases) {
    bool ports = false;
    EXPECT_EQ(ConvertConfigText(c.in, &ports), c.want) << c.in;
    EXPECT_EQ(ports, c.ports) << c.in;
  }
}

// AutoCert is left out on purpose for the absent case below. The last two keys, "routes" in lower
// case and "Unknown", must be ignored without an error, and the tabs and bracketed route keys only
// parse after the text conversion.
constexpr const char* kFullFile =
    "Routes:\n"
    "\t80->127.0.0.1:8080: a.example, www.a.example\n"
    "\t[::1]:443->[::1]:8080: b.example\n"
    "Certs:\n"
    "  a.example: /x.crt, /x.key\n"
    "InsecureSkipVerify: true\n"
    "AlwaysHTTPS: false\n"
    "URLLength: 300\n"
    "URLPattern: \"^/\"\n"
    "Logs: {All: mine.log}\n"
    "Methods: [GET, PUT]\n"
    "Simple-Add: [\"zz\"]\n"
    "Simple-Remove:\n  - \"../\"\n"
    "Add: [evil]\n"
    "Remove: [select 1]\n"
    "Exceptions: [ok]\n"
    "CSRFSecret: secret\n"
    "CSRFField: tok\n"
    "SkipSanitize: {posts: a}\n"
    "SkipDetection: {get: q}\n"
    "CaptchaLength: -1\n"
    "CaptchaCaseSensitive: yes\n"
    "HeaderSizeMB: 2\n"
    "UploadSizeMB: 20\n"
    "UploadTypes: {pdf: application/pdf}\n"
    "IP:\n  Blacklist: [10.0.0.1]\n"
    "routes: {ignored->x:1: y}\n"
    "Unknown: [1, 2]\n";

TEST(ConfigLoad, EveryKeyWithItsType) {
  TempDir dir;
  LogCapture log;
  Write("zolt.yml", kFullFile);
  Configuration c;
  ASSERT_TRUE(c.LoadFromFile("zolt.yml"));
  EXPECT_FALSE(c.IsDefaultParams());
  EXPECT_EQ(c.path, dir.path() + "/zolt.yml");
  // Two, not three: the lower-case "routes" map adds nothing, so key names are matched with their
  // case.
  EXPECT_EQ(c.RawRoutes.size(), 2u);
  EXPECT_EQ(*c.RawRoutes.get("80->127.0.0.1:8080"), "a.example, www.a.example");
  // The quotes added by the conversion are gone again after parsing, so lookups use the plain key.
  EXPECT_EQ(*c.RawRoutes.get("[::1]:443->[::1]:8080"), "b.example");
  EXPECT_EQ(*c.Certs.get("a.example"), "/x.crt, /x.key");
  EXPECT_EQ(c.PInsecureSkipVerify, std::optional<bool>(true));
  EXPECT_EQ(c.PAlwaysHTTPS, std::optional<bool>(false));
  EXPECT_EQ(c.PAutoCert, std::nullopt);
  EXPECT_EQ(c.URLLength, 300);
  EXPECT_EQ(c.URLPattern, "^/");
  EXPECT_EQ(*c.Logs.get("All"), "mine.log");
  EXPECT_EQ(c.Methods, (std::vector<std::string>{"GET", "PUT"}));
  EXPECT_EQ(c.SimpleAdd, (std::vector<std::string>{"zz"}));
  EXPECT_EQ(c.SimpleRemove, (std::vector<std::string>{"../"}));
  EXPECT_EQ(c.Add, (std::vector<std::string>{"evil"}));
  EXPECT_EQ(c.Remove, (std::vector<std::string>{"select 1"}));
  EXPECT_EQ(c.Exceptions, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(c.CSRFSecret, "secret");
  EXPECT_EQ(c.CSRFField, "tok");
  EXPECT_EQ(*c.RawSkipSanitize.get("posts"), "a");
  EXPECT_EQ(*c.RawSkipDetection.get("get"), "q");
  EXPECT_EQ(c.CaptchaLength, -1);
  EXPECT_TRUE(c.CaptchaCaseSensitive);
  EXPECT_EQ(c.HeaderSizeMB, 2);
  EXPECT_EQ(c.UploadSizeMB, 20);
  EXPECT_EQ(*c.UploadTypes.get("pdf"), "application/pdf");
  EXPECT_EQ(*c.IP.get("Blacklist"), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(log.Count("ERR"), 0);

  // Until this call the file's booleans live only in the optional P fields and the routes only as
  // raw text. It parses RawRoutes into Routes and fills the plain booleans, where the absent
  // AutoCert becomes true.
  c.SetIndirectsAndDefaults();
  EXPECT_EQ(c.Routes->Len(), 2u);
  EXPECT_TRUE(c.InsecureSkipVerify);
  EXPECT_FALSE(c.AlwaysHTTPS);
  EXPECT_TRUE(c.AutoCert);
}

// The replacement also reaches values: "Ports:b.example" on the second route comes out as
// "Routes:b.example". However many places change, the note is logged once.
TEST(ConfigLoad, PortsKeyIsRenamedWithOneNote) {
  TempDir dir;
  LogCapture log;
  Write("zolt.yml", "Ports:\n  80->:8080: a.example\n  81->:8080: Ports:b.example\n");
  Configuration c;
  ASSERT_TRUE(c.LoadFromFile("zolt.yml"));
  EXPECT_EQ(c.RawRoutes.size(), 2u);
  EXPECT_EQ(*c.RawRoutes.get("81->:8080"), "Routes:b.example");
  EXPECT_EQ(log.Count("NOTE: Rename param [Ports:] to [Routes:]. [Ports:] is deprecated."), 1);
}

// An absent key and an explicit false must stay apart, because AlwaysHTTPS and AutoCert default to
// true while InsecureSkipVerify defaults to false.
TEST(ConfigLoad, OptionalBooleansTellAbsentFromFalse) {
  struct Case {
    const char* text;
    bool skip, https, autocert;
  } cases[] = {
      {"", false, true, true},
      {"InsecureSkipVerify: false\nAlwaysHTTPS: false\nAutoCert: false\n", false, false, false},
      {"InsecureSkipVerify: true\nAlwaysHTTPS: true\nAutoCert: true\n", true, true, true},
      {"AlwaysHTTPS: no\n", false, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    Write("zolt.yml", c.text);
    Configuration cfg;
    ASSERT_TRUE(cfg.LoadFromFile("zolt.yml")) << c.text;
    // Only the indirect step runs here. The full set of defaults would also switch AlwaysHTTPS off
    // for lack of suitable routes and hide the value under test.
    cfg.setIndirectParams();
    EXPECT_EQ(cfg.InsecureSkipVerify, c.skip) << c.text;
    EXPECT_EQ(cfg.AlwaysHTTPS, c.https) << c.text;
    EXPECT_EQ(cfg.AutoCert, c.autocert) << c.text;
  }
}

TEST(ConfigLoad, BadInputIsAnErrorAndKeepsTheRecord) {
  // Two inputs that nest very deeply: 5000 unclosed brackets, and 3000 block maps that each sit
  // one blank deeper than their parent. Both have to come back as an ordinary error.
  std::string nested(5000, '[');
  std::string deepMap;
  for (int i = 0; i < 3000; ++i) deepMap += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  struct Case {
    const char* name;
    // A std::string because the binary row starts with a zero byte and is built with an explicit
    // length. As C text it would be empty, and an empty file loads without error.
    std::string text;
  } cases[] = {
      {"syntax", "Routes: [a\n"},
      {"binary", std::string("\x00\x01\xff\xfe\x80 : : {", 10)},
      {"top-level list", "- a\n- b\n"},
      {"top-level text", "just words\n"},
      {"int as text", "URLLength: abc\n"},
      {"int as float", "URLLength: 1.5\n"},
      {"int overflow", "URLLength: 99999999999999999999\n"},
      {"list as text", "Methods: GET\n"},
      {"map as list", "Routes: [a, b]\n"},
      {"bool as text", "AlwaysHTTPS: maybe\n"},
      {"map value a list", "Certs: {a: [b]}\n"},
      {"list of lists", "Methods: [[GET]]\n"},
      {"nested flow", nested},
      {"nested blocks", deepMap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    // A good load first gives the record known values, so that a failed load which wrote part of
    // its result would show.
    Write("zolt.yml", "URLLength: 77\nMethods: [GET]\n");
    Configuration cfg;
    ASSERT_TRUE(cfg.LoadFromFile("zolt.yml"));
    std::string goodPath = cfg.path;
    Write("zolt.yml", c.text);
    auto st = cfg.LoadFromFile("zolt.yml");
    EXPECT_FALSE(st);
    // A failed load turns this flag on even though the values from the earlier good load stay in
    // place.
    EXPECT_TRUE(cfg.IsDefaultParams());
    EXPECT_EQ(cfg.URLLength, 77);
    EXPECT_EQ(cfg.Methods, (std::vector<std::string>{"GET"}));
    EXPECT_EQ(cfg.path, goodPath);
    EXPECT_EQ(log.Count("ERR: CONFIG: "), 1);
  }
}

TEST(ConfigLoad, TolerableOddities) {
  struct Case {
    const char* name;
    std::string text;
    // Zero where the file sets nothing, since LoadFromFile applies no defaults; "0x10" is read as
    // hexadecimal, giving 16.
    int64_t urlLength;
  } cases[] = {
      {"empty file", "", 0},
      {"only comments", "# nothing\n", 0},
      {"duplicate key, last wins", "URLLength: 1\nURLLength: 2\n", 2},
      {"invalid UTF-8 in a value", "URLPattern: \"\xff\xfe\"\nURLLength: 5\n", 5},
      {"null values", "URLLength:\nMethods:\nRoutes:\n", 0},
      {"hex integer", "URLLength: 0x10\n", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    Write("zolt.yml", c.text);
    Configuration cfg;
    auto st = cfg.LoadFromFile("zolt.yml");
    // Invalid UTF-8 may be refused by the reader; it must never crash.
    if (std::string(c.name).find("UTF-8") != std::string::npos && !st) continue;
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(cfg.URLLength, c.urlLength);
  }
}

TEST(ConfigLoad, MissingHugeAndDirectory) {
  TempDir dir;
  LogCapture log;
  Configuration cfg;
  EXPECT_FALSE(cfg.LoadFromFile("nothing.yml"));
  EXPECT_TRUE(cfg.IsDefaultParams());
  EXPECT_EQ(log.Count("ERR: CONFIG: open nothing.yml"), 1);

  // One byte over the limit. The content is a single comment line that would parse, so only the
  // size can cause the refusal.
  Write("huge.yml", std::string(kMaxConfigFileBytes + 1, '#'));
  EXPECT_FALSE(cfg.LoadFromFile("huge.yml"));
  platform::WriteFile("dir.yml", "");
  // The plain file has to go before mkdir can use its name.
  std::remove("dir.yml");
  ASSERT_EQ(::mkdir("dir.yml", 0755), 0);
  EXPECT_FALSE(cfg.LoadFromFile("dir.yml"));
  // The log is shared by all three loads, so this counts one error line for each failure.
  EXPECT_EQ(log.Count("ERR: CONFIG: "), 3);
}

TEST(ConfigLoad, OldDotFileIsMoved) {
  TempDir dir;
  LogCapture log;
  Write(".zolt", "URLLength: 42\n");
  Configuration cfg;
  // zolt.yml does not exist yet, which is the condition for the move; the load then reads the
  // moved file under its new name.
  ASSERT_TRUE(cfg.LoadFromFile("zolt.yml"));
  EXPECT_EQ(cfg.URLLength, 42);
  EXPECT_EQ(log.Count("Moving old config file [.zolt] to new [zolt.yml]"), 1);
  EXPECT_EQ(platform::StatFile(".zolt"), platform::FileState::Missing);

  // With the named file present, ".zolt" stays where it is.
  Write(".zolt", "URLLength: 1\n");
  ASSERT_TRUE(cfg.LoadFromFile("zolt.yml"));
  EXPECT_EQ(cfg.URLLength, 42);
  EXPECT_EQ(platform::StatFile(".zolt"), platform::FileState::Exists);
}

// The secret is set directly, without a load, so the raw text is judged. Empty, a dash, and a dash
// inside literal double quotes mean off; the whole value is compared, so "--" is on.
TEST(ConfigLoad, IsCSRF) {
  struct Case {
    const char* secret;
    bool want;
  } cases[] = {{"-", false}, {"", false}, {"\"-\"", false}, {"x", true}, {"--", true}};
  for (const auto& c : cases) {
    Configuration cfg;
    cfg.CSRFSecret = c.secret;
    EXPECT_EQ(cfg.IsCSRF(), c.want) << c.secret;
  }
}

}  // namespace
}  // namespace zolt
