#include "agent/cmd/tarnel-setup/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

TEST(MergeEnvironment, TheLastOccurrenceOfANameWins) {
  EXPECT_THAT(setup::mergeEnvironment({"PATH=/bin", "TARNEL_ARTIFACTS=/old", "HOME=/root"},
                                      {"TARNEL_ARTIFACTS=/tmp/tarnel-setup-1"}),
              ElementsAre("PATH=/bin", "HOME=/root", "TARNEL_ARTIFACTS=/tmp/tarnel-setup-1"));
}

TEST(MergeEnvironment, KeepsOrderAndOddEntries) {
  EXPECT_THAT(setup::mergeEnvironment({"A=1", "B=2", "A=3", "=C:=C:\\", "EMPTY=", "NOEQUALS"}, {}),
              ElementsAre("B=2", "A=3", "=C:=C:\\", "EMPTY=", "NOEQUALS"));
  // Names compare as the platform's programs see them: without regard to case on Windows.
  auto merged = setup::mergeEnvironment({"tarnel_artifacts=/x"}, {"TARNEL_ARTIFACTS=/y"});
#ifdef _WIN32
  EXPECT_THAT(merged, ElementsAre("TARNEL_ARTIFACTS=/y"));
#else
  EXPECT_THAT(merged, ElementsAre("tarnel_artifacts=/x", "TARNEL_ARTIFACTS=/y"));
#endif
  EXPECT_THAT(setup::mergeEnvironment({}, {}), ElementsAre());
}

}  // namespace
