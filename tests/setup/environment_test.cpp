/*
 * Checks how the environment for a child process is put together from NAME=value strings.
 * mergeEnvironment joins two lists and keeps the last entry for each name; scriptBase filters an
 * inherited list and sets the module path. ElementsAre compares the order as well as the content,
 * so the position of each entry is part of the result.
 */
#include "agent/cmd/tarnel-setup/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;

TEST(MergeEnvironment, TheLastOccurrenceOfANameWins) {
  // The surviving entry keeps its own place and not that of the one it replaces: TARNEL_ARTIFACTS
  // moves from the middle to the end.
  EXPECT_THAT(setup::mergeEnvironment({"PATH=/bin", "TARNEL_ARTIFACTS=/old", "HOME=/root"},
                                      {"TARNEL_ARTIFACTS=/tmp/tarnel-setup-1"}),
              ElementsAre("PATH=/bin", "HOME=/root", "TARNEL_ARTIFACTS=/tmp/tarnel-setup-1"));
}

TEST(MergeEnvironment, KeepsOrderAndOddEntries) {
  // A=1 goes and A=3 stays behind B=2. "=C:=C:\" is how Windows records a drive's current
  // directory, with a name that itself begins with '='. An empty value and an entry without '='
  // also pass through unchanged.
  EXPECT_THAT(setup::mergeEnvironment({"A=1", "B=2", "A=3", "=C:=C:\\", "EMPTY=", "NOEQUALS"}, {}),
              ElementsAre("B=2", "A=3", "=C:=C:\\", "EMPTY=", "NOEQUALS"));
  // Names compare as the platform's programs see them: without regard to case on Windows.
  auto merged = setup::mergeEnvironment({"tarnel_artifacts=/x"}, {"TARNEL_ARTIFACTS=/y"});
#ifdef _WIN32
  // The spelling of the later entry is the one that remains.
  EXPECT_THAT(merged, ElementsAre("TARNEL_ARTIFACTS=/y"));
#else
  EXPECT_THAT(merged, ElementsAre("tarnel_artifacts=/x", "TARNEL_ARTIFACTS=/y"));
#endif
  EXPECT_THAT(setup::mergeEnvironment({}, {}), ElementsAre());
}

TEST(ScriptBase, KeepsNothingThatWouldSteerTheScriptsRuntimeAndTakesTheMachinesModulePath) {
  // The entries valued "kept" are near misses: COR_PROFILERS has one letter too many, DOTNET lacks
  // the underscore, and MY_DOTNET_ROOT has DOTNET_ in the middle. Matching names by a loose prefix
  // or substring would drop them.
  std::vector<std::string> inherited = {"PATH=/bin",
                                        "TARNEL_ARTIFACTS=/planted",
                                        "COR_ENABLE_PROFILING=1",
                                        "COR_PROFILER={0f0e0d0c-0b0a-0908-0706-050403020100}",
                                        "COR_PROFILER_PATH=/profiler.dll",
                                        "COR_PROFILER_PATH_64=/profiler64.dll",
                                        "COMPlus_InstallRoot=/runtime",
                                        "DOTNET_STARTUP_HOOKS=/hook.dll",
                                        "APPDOMAIN_MANAGER_ASM=planted",
                                        "APPDOMAIN_MANAGER_TYPE=Planted.Manager",
                                        "PSModulePath=/users/modules",
                                        "COR_PROFILERS=kept",
                                        "DOTNET=kept",
                                        "MY_DOTNET_ROOT=kept",
                                        "=C:=C:\\",
                                        "HOME=/root"};
  // The machine's PSModulePath is added at the end and does not take the place of the user's.
  EXPECT_THAT(setup::scriptBase(inherited, "/machine/modules"),
              ElementsAre("PATH=/bin", "COR_PROFILERS=kept", "DOTNET=kept", "MY_DOTNET_ROOT=kept",
                          "=C:=C:\\", "HOME=/root", "PSModulePath=/machine/modules"));
  // Where the machine has no module path, the user's is dropped all the same.
  EXPECT_THAT(setup::scriptBase({"PSModulePath=/users/modules", "A=1"}, std::nullopt),
              ElementsAre("A=1"));
  // Names compare as the platform's programs see them: without regard to case on Windows.
  auto based = setup::scriptBase(
      {"complus_InstallRoot=/x", "psmodulepath=/y", "tarnel_artifacts=/z"}, std::nullopt);
#ifdef _WIN32
  // All three names match in spite of their case, and with no machine path to add the list is
  // empty.
  EXPECT_THAT(based, ElementsAre());
#else
  EXPECT_THAT(based,
              ElementsAre("complus_InstallRoot=/x", "psmodulepath=/y", "tarnel_artifacts=/z"));
#endif
}

}  // namespace
