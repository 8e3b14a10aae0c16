// The Detection key: its values, the profile it publishes with the sample
// catalogue, the refusal of any other value, and a reload that switches it.
#include <fstream>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/watcher.h"
#include "detect/injection_detector.h"
#include "detect/sample_catalogue.h"
#include "support/file_time.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::WriteWithTime;

// Besides returning the configuration, a load publishes a sample catalogue for the whole process.
// Tests here therefore depend on the latest load and not only on the object they hold.
std::shared_ptr<Configuration> Load(const std::string& text) {
  std::ofstream("zolt.yml", std::ios::binary) << text;
  return Configuration::NewConfiguration("zolt.yml");
}

// A sentence that only the strict profile blocks ("who " is a command),
// scanned with the published catalogue as a request check scans it.
bool PublishedBlocksProse() {
  // No catalogue or configuration is passed in; the detector uses whichever catalogue was
  // published last, so the answer changes with each accepted load.
  return NewInjectionDetector("Who is the author of this book?")->IsInjection(false);
}

// An absent or null key means strict. Other values are trimmed and compared without regard to
// case, so " Balanced " is accepted.
TEST(DetectionKey, ValuesPublishTheirProfile) {
  struct Case {
    const char* text;
    DetectionProfile profile;
  } cases[] = {
      {"URLLength: 100\n", DetectionProfile::kStrict},
      {"Detection:\n", DetectionProfile::kStrict},
      {"Detection: strict\n", DetectionProfile::kStrict},
      {"Detection: balanced\n", DetectionProfile::kBalanced},
      {"Detection: \" Balanced \"\n", DetectionProfile::kBalanced},
      {"Detection: STRICT\n", DetectionProfile::kStrict},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    ASSERT_FALSE(cfg->IsDefaultParams()) << c.text;
    EXPECT_EQ(cfg->Detection, c.profile) << c.text;
    // Checked apart from the configuration's own field, because a load could parse the value
    // correctly and still publish the wrong catalogue. The scan below then shows that the samples
    // differ too, not just the label.
    EXPECT_EQ(CurrentCatalogue()->Profile(), c.profile) << c.text;
    EXPECT_EQ(PublishedBlocksProse(), c.profile == DetectionProfile::kStrict) << c.text;
    EXPECT_EQ(log.Count("ERR: CONFIG"), 0) << c.text;
  }
}

// Scalars are taken as text, so 1 and off are quoted back as written instead of being read as a
// number or a boolean. A list fails earlier, with the general type error.
TEST(DetectionKey, AnyOtherValueRefusesTheFileNamingTheKey) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"URLLength: 100\nDetection: loose\n",
       "ERR: CONFIG: yaml: line 2: Detection: \"loose\" is neither strict nor balanced"},
      {"Detection: 1\n", "ERR: CONFIG: yaml: line 1: Detection: \"1\" is neither strict nor balanced"},
      {"Detection: off\n",
       "ERR: CONFIG: yaml: line 1: Detection: \"off\" is neither strict nor balanced"},
      {"Detection: [balanced]\n", "ERR: CONFIG: yaml: line 1: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogCapture log;
    auto cfg = Load(c.text);
    EXPECT_TRUE(cfg->IsDefaultParams()) << c.text;
    EXPECT_EQ(log.Count(c.error), 1) << c.text << "\n" << ::testing::PrintToString(log.Lines());
  }
}

TEST(DetectionKey, AReloadSwitchesTheProfileAndARefusedOneKeepsIt) {
  TempDir dir;
  LogCapture log;
  // The times rise from one write to the next, so that each version counts as newer than the one
  // the watcher saw before.
  WriteWithTime("URLLength: 100\n", -10);
  auto shared = std::make_shared<SharedConfig>(Configuration::NewConfiguration("zolt.yml"));
  ConfigWatcher watcher(shared, [](const Configuration&) {});
  EXPECT_TRUE(PublishedBlocksProse());

  WriteWithTime("URLLength: 100\nDetection: balanced\n", 5);
  ASSERT_TRUE(watcher.Tick());
  EXPECT_EQ(shared->Load()->Detection, DetectionProfile::kBalanced);
  EXPECT_FALSE(PublishedBlocksProse());

  WriteWithTime("URLLength: 100\nDetection: lenient\n", 6);
  // A refused file makes Tick return false, and both the shared configuration and the published
  // catalogue stay balanced.
  EXPECT_FALSE(watcher.Tick());
  EXPECT_EQ(log.Count("Detection: \"lenient\" is neither strict nor balanced"), 1);
  EXPECT_EQ(shared->Load()->Detection, DetectionProfile::kBalanced);
  EXPECT_FALSE(PublishedBlocksProse());

  // Removing the key goes back to strict; the earlier balanced setting is not carried over to a
  // file that omits it.
  WriteWithTime("URLLength: 100\n", 7);
  ASSERT_TRUE(watcher.Tick());
  EXPECT_EQ(shared->Load()->Detection, DetectionProfile::kStrict);
  EXPECT_TRUE(PublishedBlocksProse());
}

}  // namespace
}  // namespace zolt
