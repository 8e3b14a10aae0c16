#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "config/yaml_decode.h"

namespace zolt {
namespace {

using std::chrono::milliseconds;

// The value of key "d" in a document whose third line holds it, so that a
// refusal names line 3.
YAML::Node ValueOnLine3(const std::string& value) {
  return YAML::Load("a: 1\nb: 2\nd: " + value + "\n")["d"];
}

TEST(YamlDuration, AcceptedForms) {
  struct Case {
    const char* in;
    int64_t wantMillis;
  } cases[] = {
      {"0", 0},
      {"10", 10000},            // an integer is seconds
      {"+3", 3000},
      {"\"7\"", 7000},          // also when quoted
      {"500ms", 500},
      {"2s", 2000},
      {"1m30s", 90000},
      {"1h", 3600000},
      {"1h2m3s4ms", 3723004},
      {"1.5s", 1500},
      {".5m", 30000},
      {"0s", 0},
      {"2s2s", 4000},           // pairs add up, in any order
      {"1ms1h", 3600001},
      {"", 0},                  // no value: the default
      {"~", 0},
  };
  for (const auto& c : cases) {
    milliseconds out{12345};
    auto st = yamldecode::Duration(ValueOnLine3(c.in), out);
    ASSERT_TRUE(st) << c.in << ": " << st.error().message();
    EXPECT_EQ(out.count(), c.wantMillis) << c.in;
  }
}

TEST(YamlDuration, RefusalsNameTheLine) {
  const char* cases[] = {
      "-1",   "-5s",     "-1m30s",               // negative
      "5x",   "5S",      "5sec",   "1d",          // unknown units
      "s",    "1m30",    "1 s",    "\"5 \"",      // a unit without a number, a number without one
      ".s",   "1.s.5",   "..5s",   "1..5s",
      "[1, 2]", "{a: 1}",                          // not a scalar
      "100000000h", "9999999999999999999", "400d", // past a year, past int64
  };
  for (const char* in : cases) {
    milliseconds out{0};
    auto st = yamldecode::Duration(ValueOnLine3(in), out);
    ASSERT_FALSE(st) << in << " was accepted as " << out.count() << " ms";
    EXPECT_NE(st.error().message().find("line 3"), std::string::npos)
        << in << ": " << st.error().message();
  }
}

TEST(YamlDuration, RefusalLeavesTheValue) {
  milliseconds out{4242};
  ASSERT_FALSE(yamldecode::Duration(ValueOnLine3("1x"), out));
  EXPECT_EQ(out.count(), 4242);
}

}  // namespace
}  // namespace zolt
