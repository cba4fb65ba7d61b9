#include <gtest/gtest.h>

#include <algorithm>

#include "agent/base/quote.h"
#include "agent/payload/payload.h"

namespace {

// windowsName turns a stored name into the form the locality test is given.
std::string windowsName(std::string stored) {
  std::replace(stored.begin(), stored.end(), '/', '\\');
  return stored;
}

TEST(Locality, RefusesNamesThatLeaveTheDirectoryOrNameDevices) {
  const char* refused[] = {
      "",
      "/x",
      "\\x",
      "//server/share",
      "../x",
      "..",
      "a/../../x",
      "a/../..",
      "a/b/../../../x",
      "C:/x",
      "C:x",
      "x:stream",
      "a/b:c",
      "con",
      "CON",
      "aux/x",
      "x/prn",
      "a/NuL/b",
      "COM1",
      "com9",
      "lpt1/x",
      "LPT9",
      "CONIN$",
      "conout$",
      "COM\u00B9",
      "lpt\u00B2",
      "Com\u00B3/x",
  };
  for (const char* name : refused) {
    EXPECT_FALSE(payload::isLocalName(windowsName(name))) << base::quote(name);
  }
  // A NUL would cut the path short after the test: "..\0x" would be the parent directory.
  for (std::string name : {std::string("..\0x", 4), std::string("a\0b", 3)}) {
    EXPECT_FALSE(payload::isLocalName(windowsName(name))) << base::quote(name);
  }
}

TEST(Locality, AcceptsRelativeNamesThatStayInside) {
  const char* accepted[] = {
      "a",    "a/b/c.txt", "a/../b",    "a/./b", "a/b/../../c", ".",    "a/.",
      "com0", "com10",     "COM\u2074", "lpt",   "...x",        "..x",  "x..",
      "a..b", "console",   "nul1",      "conin", "dir/",        "a\\b", "CONIN$x",
  };
  for (const char* name : accepted) {
    EXPECT_TRUE(payload::isLocalName(windowsName(name))) << base::quote(name);
  }
}

// A device name with an extension or trailing spaces is refused exactly when the running
// system calls the whole element a device.
TEST(Locality, CutDeviceNamesFollowTheSystemsAnswer) {
  struct Case {
    std::string name, element;
  } cases[] = {
      {"nul.txt", "nul.txt"},         {"nul ", "nul "},
      {"con .txt", "con .txt"},       {"a/com1.log", "com1.log"},
      {"lpt\u00B9.x", "lpt\u00B9.x"}, {"aux.", "aux."},
      {"x/conout$.y/z", "conout$.y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload::isLocalName(windowsName(c.name)), !platform::isDosDeviceName(c.element))
        << base::quote(c.name);
  }
}

}  // namespace
