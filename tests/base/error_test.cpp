/*
 * Tests that an error can gain context and still be recognised by its cause. errorf builds the
 * text and keeps as cause an argument passed through wrapped; is and as then search down the
 * chain. Sentinels match by identity and typed errors by type, while a Result holds a value or
 * such an error.
 */
#include "agent/base/error.h"

#include <gtest/gtest.h>

namespace {

constexpr base::Sentinel errThing{"thing: broken"};

struct RequestError {
  std::string url;
};

TEST(Error, WrappingKeepsTheCauseTestable) {
  base::Error inner = base::errorf("fetch {}: {}", "manifest.json", base::wrapped(errThing));
  base::Error outer = base::errorf("stable's manifest: {}", base::wrapped(inner));
  EXPECT_EQ(outer.message(), "stable's manifest: fetch manifest.json: thing: broken");
  EXPECT_TRUE(base::is(outer, errThing));
  EXPECT_TRUE(base::is(outer, inner));
  // The search goes from an error down to its causes, so a sentinel does not match the error built
  // around it.
  EXPECT_FALSE(base::is(errThing, outer));
}

TEST(Error, PlainValueKeepsOnlyTheText) {
  base::Error e = base::errorf("{}: {}", base::Error(errThing), "x");
  EXPECT_EQ(e.message(), "thing: broken: x");
  EXPECT_FALSE(base::is(e, errThing));
  EXPECT_FALSE(e.cause());
}

constexpr base::Sentinel errOther{"thing: broken"};

TEST(Error, SentinelsWithTheSameTextAreDistinct) {
  EXPECT_TRUE(base::is(errThing, errThing));
  EXPECT_FALSE(base::is(errThing, errOther));
  // A bare sentinel has no cause, and the empty error that cause() gives matches nothing.
  EXPECT_FALSE(base::is(base::Error(errThing).cause(), errThing));
}

TEST(Error, RefineKeepsTheCauseButNotItsText) {
  base::Error e = base::refine(errThing, "thing: corrupt data (bad code)");
  EXPECT_EQ(e.message(), "thing: corrupt data (bad code)");
  EXPECT_TRUE(base::is(e, errThing));
}

TEST(ErrorDeathTest, AFailedResultWithoutAnErrorIsABug) {
  base::Error noCause = base::Error(errThing).cause();
  // The death is expected in debug builds alone; with NDEBUG the statement simply runs.
  EXPECT_DEBUG_DEATH(base::Status st(noCause), "a failed result needs an error");
}

TEST(Error, TypedCauseIsFoundAnywhereInTheChain) {
  base::Error req = base::typedError(RequestError{"https://x/y"}, "Get https://x/y: refused");
  base::Error outer = base::errorf("install: fetch manifest: {}", base::wrapped(req));
  const RequestError* found = base::as<RequestError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->url, "https://x/y");
  EXPECT_EQ(base::as<RequestError>(errThing), nullptr);
  EXPECT_EQ(base::as<int>(outer), nullptr);
}

base::Result<int> half(int v) {
  // An odd negative v leaves -1, so the remainder is compared with 0 and not with 1.
  if (v % 2 != 0) return base::errorf("{} is odd", v);
  return v / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "3 is odd");
}

}  // namespace
