// Merging the sample catalogue from a configuration record.
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "detect/injection_detector.h"
#include "detect/sample_catalogue.h"

namespace zolt {
namespace {

// Exceptions are lower-cased and deduplicated, so "Select 1" and "select 1" become one entry,
// which the merge also appends to both removal lists, after what they already held.
TEST(MergeAllSamples, PublishesTheRecordsListsAndExtendsTheRemovals) {
  const auto before = CurrentCatalogue();
  Configuration c;
  c.Add = {"MyFunc("};
  c.Remove = {"order by"};
  c.SimpleRemove = {"::"};
  c.Exceptions = {"Select 1", "select 1"};
  c.MergeAllSamples();

  EXPECT_EQ(c.Remove, (std::vector<std::string>{"order by", "select 1"}));
  EXPECT_EQ(c.SimpleRemove, (std::vector<std::string>{"::", "select 1"}));
  const auto cat = CurrentCatalogue();
  ASSERT_NE(cat, before);
  EXPECT_EQ(cat->Exceptions(), std::vector<std::string>{"select 1"});

  // Detectors made afterwards search the new catalogue.
  EXPECT_TRUE(NewInjectionDetector("x=myfunc(1)")->IsInjection(false));
  // "order by" is on the removal list, so this text passes.
  EXPECT_FALSE(NewInjectionDetector("1 order by 2")->IsInjection(false));
  // The current catalogue is shared by the whole process; putting the earlier one back keeps these
  // lists out of later tests.
  PublishCatalogue(before);
}

}  // namespace
}  // namespace zolt
