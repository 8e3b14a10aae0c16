// The configuration of who the clients are (TrustedProxies) and of the
// CSRF key kept in a file (CSRFKeyFile).
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/watcher.h"
#include "support/file_time.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

using testing::LogCapture;
using testing::TempDir;

std::shared_ptr<Configuration> Load(const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line reads it. The path is relative, and each test makes its TempDir first.
  std::ofstream("zolt.yml", std::ios::binary) << text;
  return Configuration::NewConfiguration("zolt.yml");
}

std::string Slurp(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

// True for anything at the path, a directory included.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(TrustedProxies, ListDefaultsAndEmptyList) {
  // The first six are loopback and private addresses, which the default list trusts; the last
  // three are not in it. The columns of each case follow this order.
  const std::vector<std::string> probes = {"127.0.0.1", "::1",       "10.1.2.3",  "172.16.0.1",
                                           "192.168.9.9", "fd12::1", "192.0.2.7", "2001:db8::1",
                                           "8.8.8.8"};
  // An absent key and a key with no value both mean the defaults, while an explicit [] trusts
  // nobody. A list replaces the defaults and does not add to them: the last case names a /8 range
  // and ::1, so only the second and third probes match and IPv4 loopback no longer does.
  struct Case {
    const char* text;
    std::vector<bool> in;  // for each probe
  } cases[] = {
      {"", {true, true, true, true, true, true, false, false, false}},
      {"TrustedProxies:\n", {true, true, true, true, true, true, false, false, false}},
      {"TrustedProxies: []\n", {false, false, false, false, false, false, false, false, false}},
      {"TrustedProxies: [192.0.2.7, '2001:db8::/32']\n",
       {false, false, false, false, false, false, true, true, false}},
      {"TrustedProxies:\n  - 10.0.0.0/8\n  - ::1\n",
       {false, true, true, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    // Default parameters are what a refused file yields, so this tells an accepted file from a
    // refused one before the list is looked at.
    ASSERT_FALSE(cfg->IsDefaultParams()) << c.text;
    for (size_t i = 0; i < probes.size(); ++i) {
      EXPECT_EQ(cfg->trustedProxies.Contains(std::string_view(probes[i])), c.in[i])
          << c.text << probes[i];
    }
  }
}

TEST(TrustedProxies, ABadEntryRefusesTheFileNamingIt) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"URLLength: 9\nTrustedProxies: [10.0.0.0/8, proxy.example]\n",
       "ERR: CONFIG: yaml: line 2: TrustedProxies: not an IP address or CIDR range: "
       "\"proxy.example\""},
      {"TrustedProxies:\n  - ::1\n  - 10.0.0.0/40\n",
       "ERR: CONFIG: yaml: line 3: TrustedProxies: not an IP address or CIDR range: "
       "\"10.0.0.0/40\""},
      {"TrustedProxies: 10.0.0.1\n", "ERR: CONFIG: yaml: line 1: cannot unmarshal !!str"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    EXPECT_TRUE(cfg->IsDefaultParams()) << c.text;
    EXPECT_EQ(log.Count(c.error), 1) << c.text;
  }
}

// ProxyProtocol names front addresses as Routes writes them (a bare port,
// a port word); one that is no front address refuses the file.
TEST(ProxyProtocol, EntriesNameFrontAddressesOfRoutes) {
  // Two fronts lead to the same backend. The bare port is kept as ":8080", and the word https
  // becomes 443.
  const std::string routes =
      "Routes:\n  \"8080->127.0.0.1:9000\": a.example\n  \"127.0.0.5:https->127.0.0.1:9000\": "
      "a.example\n";
  // error decides how a row is judged, not an empty fronts: the first row has neither and must
  // load with an empty list. The last row names the backend's address, which does not count as a
  // front.
  struct Case {
    std::string text;
    std::vector<std::string> fronts;  // nothing: the file is refused
    const char* error;
  } cases[] = {
      {routes, {}, nullptr},
      {routes + "ProxyProtocol: [\"8080\", \"127.0.0.5:https\"]\n", {":8080", "127.0.0.5:443"}, nullptr},
      {routes + "ProxyProtocol: [\":8080\"]\n", {":8080"}, nullptr},
      {routes + "ProxyProtocol: [\"8081\"]\n", {},
       "ERR: CONFIG: ProxyProtocol: \"8081\" is not a front address of Routes"},
      {routes + "ProxyProtocol: [\"127.0.0.1:9000\"]\n", {},
       "ERR: CONFIG: ProxyProtocol: \"127.0.0.1:9000\" is not a front address of Routes"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    if (c.error) {
      EXPECT_TRUE(cfg->IsDefaultParams()) << c.text;
      EXPECT_EQ(log.Count(c.error), 1) << c.text;
      continue;
    }
    ASSERT_FALSE(cfg->IsDefaultParams()) << c.text;
    EXPECT_EQ(cfg->proxyProtocolFronts, c.fronts) << c.text;
    for (const auto& front : c.fronts) EXPECT_TRUE(cfg->UsesProxyProtocol(front));
    // Asked for every accepted row, so the one without ProxyProtocol must answer false. The size
    // is tested first because fronts may be empty.
    EXPECT_EQ(cfg->UsesProxyProtocol(":8080"), c.fronts.size() > 0 && c.fronts[0] == ":8080");
  }
}

TEST(TrustedProxies, AReloadAppliesAChangedList) {
  TempDir dir;
  LogCapture log;
  testing::WriteWithTime("TrustedProxies: [192.0.2.7]\n", -10);
  auto shared = std::make_shared<SharedConfig>(Configuration::NewConfiguration("zolt.yml"));
  ConfigWatcher watcher(shared, nullptr);
  EXPECT_TRUE(shared->Load()->trustedProxies.Contains(std::string_view("192.0.2.7")));

  testing::WriteWithTime("TrustedProxies: [198.51.100.0/24]\n", 5);
  // True means a new configuration was put in force. The new list replaces the old one, so the
  // address trusted before no longer is.
  ASSERT_TRUE(watcher.Tick());
  EXPECT_FALSE(shared->Load()->trustedProxies.Contains(std::string_view("192.0.2.7")));
  EXPECT_TRUE(shared->Load()->trustedProxies.Contains(std::string_view("198.51.100.9")));

  // A bad list is refused and the list in force stays.
  testing::WriteWithTime("TrustedProxies: [nonsense]\n", 10);
  // A refused file makes Tick return false. Each check calls shared->Load() again, so it sees the
  // configuration in force at that moment.
  EXPECT_FALSE(watcher.Tick());
  EXPECT_TRUE(shared->Load()->trustedProxies.Contains(std::string_view("198.51.100.9")));
}

TEST(CSRFKeyFile, AMissingFileIsCreatedAndKeepsTheSecretAcrossLoads) {
  TempDir dir;
  LogCapture log;
  const std::string text = "CSRFSecret: on\nCSRFKeyFile: keys/csrf.key\n";
  // The directory has to exist, since loading creates the key file but not its parent.
  ASSERT_EQ(::mkdir("keys", 0700), 0);
  auto first = Load(text);
  ASSERT_FALSE(first->IsDefaultParams());
  struct stat st {};
  ASSERT_EQ(::stat("keys/csrf.key", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = Slurp("keys/csrf.key");
  // 64 hexadecimal digits and a newline.
  ASSERT_EQ(content.size(), 65u) << content;
  EXPECT_EQ(content.back(), '\n');
  // The first character outside the set is at index 64, the newline, so all before it are
  // lower-case hex digits.
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u) << content;
  EXPECT_EQ(first->CSRFSecret, content.substr(0, 64));
  EXPECT_TRUE(first->IsCSRF());
  // The next load (a restart, a reload) reads the same key.
  auto second = Load(text);
  // Equal secrets mean that what was signed before a restart can still be checked after it; the
  // file must also be left unchanged.
  EXPECT_EQ(second->CSRFSecret, first->CSRFSecret);
  EXPECT_EQ(Slurp("keys/csrf.key"), content);
  EXPECT_EQ(log.Count("ERR: CONFIG"), 0);
}

TEST(CSRFKeyFile, TheFileIsReadTrimmedAndWeakOrUnreadableKeysAreRefused) {
  const std::string key40(40, 'k');
  // White space is trimmed at the end alone, so two leading blanks count as part of a 42-character
  // key. The length limit applies after trimming: 31 characters and a newline are refused although
  // the file holds 32 bytes. A key open to group or others is accepted with a warning, but a
  // refused key gives its error and no warning.
  struct Case {
    const char* name;
    std::string content;  // "\x01" puts a directory at the path
    mode_t mode;
    std::string secret;  // "" when refused
    const char* logged;
    bool warned;
  } cases[] = {
      {"trailing white space trimmed", key40 + " \t\r\n\n", 0600, key40, nullptr, false},
      {"leading white space kept", "  " + key40, 0600, "  " + key40, nullptr, false},
      {"exactly 32", std::string(32, 'x'), 0400, std::string(32, 'x'), nullptr, false},
      {"readable by the group: a warning", key40, 0640, key40,
       "WARNING: CSRF key file [csrf.key] is readable by group or others", true},
      {"readable by others: a warning", key40, 0604, key40, nullptr, true},
      {"31 characters", std::string(31, 'x') + "\n", 0600, "",
       "ERR: CONFIG: CSRFKeyFile: csrf.key: a weak key: 31 characters, at least 32 needed", false},
      {"short and readable by others: refused, not warned", "short", 0644, "",
       "ERR: CONFIG: CSRFKeyFile: csrf.key: a weak key: 5 characters", false},
      {"empty", "", 0600, "", "ERR: CONFIG: CSRFKeyFile: csrf.key: a weak key: 0 characters",
       false},
      {"a directory", "\x01", 0700, "", "ERR: CONFIG: CSRFKeyFile: csrf.key: not a regular file",
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    if (c.content == "\x01") {
      ASSERT_EQ(::mkdir("csrf.key", c.mode), 0);
    } else {
      std::ofstream("csrf.key", std::ios::binary) << c.content;
      // The mode is set after writing, because 0400 would stop the file being opened for writing,
      // and by chmod, because the umask would alter a mode given at creation.
      ASSERT_EQ(::chmod("csrf.key", c.mode), 0);
    }
    auto cfg = Load("CSRFSecret: on\nCSRFKeyFile: csrf.key\n");
    EXPECT_EQ(cfg->IsDefaultParams(), c.secret.empty()) << c.name;
    if (!c.secret.empty()) {
      EXPECT_EQ(cfg->CSRFSecret, c.secret) << c.name;
    }
    if (c.logged) {
      EXPECT_EQ(log.Count(c.logged), 1) << c.name;
    }
    // Checked for every row, including the one readable by others that lists no text in logged.
    EXPECT_EQ(log.Count("WARNING: CSRF key file"), c.warned ? 1 : 0) << c.name;
  }
}

TEST(CSRFKeyFile, WithoutCSRFTheFileIsUnusedAndNotCreated) {
  // CSRF is off both when CSRFSecret is absent and when it is "-". The file setting then earns a
  // note, not an error, and the configuration still loads.
  for (const char* secret : {"", "CSRFSecret: \"-\"\n"}) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(std::string(secret) + "CSRFKeyFile: csrf.key\n");
    EXPECT_FALSE(cfg->IsDefaultParams());
    EXPECT_FALSE(cfg->IsCSRF());
    EXPECT_FALSE(Exists("csrf.key"));
    EXPECT_EQ(log.Count("NOTE: CSRFKeyFile [csrf.key] is unused"), 1) << secret;
  }
  // Without the key, the secret stays random per load.
  TempDir dir;
  LogCapture log;
  auto a = Load("CSRFSecret: on\n");
  auto b = Load("CSRFSecret: on\n");
  EXPECT_EQ(a->CSRFSecret.size(), 32u);
  // Two loads of the same text must differ, which shows that without a key file a reload changes
  // the secret.
  EXPECT_NE(a->CSRFSecret, b->CSRFSecret);
  EXPECT_EQ(log.Count("CSRFKeyFile"), 0);
}

TEST(CSRFKeyFile, AFileThatCannotBeCreatedRefusesTheLoad) {
  TempDir dir;
  LogCapture log;
  auto cfg = Load("CSRFSecret: on\nCSRFKeyFile: no-such-dir/csrf.key\n");
  // A key that cannot be stored refuses the whole configuration; loading does not fall back to a
  // random secret.
  EXPECT_TRUE(cfg->IsDefaultParams());
  EXPECT_EQ(log.Count("ERR: CONFIG: CSRFKeyFile: create no-such-dir/csrf.key: No such file or "
                      "directory"),
            1);
}

}  // namespace
}  // namespace zolt
