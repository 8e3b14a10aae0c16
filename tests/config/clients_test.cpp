// The configuration of who the clients are (TrustedProxies).
#include <fstream>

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
  std::ofstream("zolt.yml", std::ios::binary) << text;
  return Configuration::NewConfiguration("zolt.yml");
}

TEST(TrustedProxies, ListDefaultsAndEmptyList) {
  const std::vector<std::string> probes = {"127.0.0.1", "::1",       "10.1.2.3",  "172.16.0.1",
                                           "192.168.9.9", "fd12::1", "192.0.2.7", "2001:db8::1",
                                           "8.8.8.8"};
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

TEST(TrustedProxies, AReloadAppliesAChangedList) {
  TempDir dir;
  LogCapture log;
  testing::WriteWithTime("TrustedProxies: [192.0.2.7]\n", -10);
  auto shared = std::make_shared<SharedConfig>(Configuration::NewConfiguration("zolt.yml"));
  ConfigWatcher watcher(shared, nullptr);
  EXPECT_TRUE(shared->Load()->trustedProxies.Contains(std::string_view("192.0.2.7")));

  testing::WriteWithTime("TrustedProxies: [198.51.100.0/24]\n", 5);
  ASSERT_TRUE(watcher.Tick());
  EXPECT_FALSE(shared->Load()->trustedProxies.Contains(std::string_view("192.0.2.7")));
  EXPECT_TRUE(shared->Load()->trustedProxies.Contains(std::string_view("198.51.100.9")));

  // A bad list is refused and the list in force stays.
  testing::WriteWithTime("TrustedProxies: [nonsense]\n", 10);
  EXPECT_FALSE(watcher.Tick());
  EXPECT_TRUE(shared->Load()->trustedProxies.Contains(std::string_view("198.51.100.9")));
}

}  // namespace
}  // namespace zolt
