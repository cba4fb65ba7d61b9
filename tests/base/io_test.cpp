#include "agent/base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Chunks hands out its text a few bytes at a time and counts what was asked of it.
struct Chunks final : base::Reader {
  std::string text;
  size_t step;
  size_t at = 0;
  Chunks(std::string t, size_t s) : text(std::move(t)), step(s) {}
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step, text.size() - at});
    std::copy_n(text.data() + at, n, buf.data());
    at += n;
    return n;
  }
};

struct Refusing final : base::Writer {
  base::Status write(std::string_view) override { return base::errorf("disk full"); }
};

TEST(Copy, MovesEverythingToTheEnd) {
  Chunks in(std::string(300000, 'x') + "end", 7000);
  base::StringWriter out;
  auto n = base::copy(in, out);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, in.text.size());
  EXPECT_EQ(out.bytes, in.text);
}

TEST(Copy, StopsAtTheLimitWithoutReadingFurther) {
  Chunks in("abcdefghij", 3);
  base::StringWriter out;
  auto n = base::copy(in, out, 5);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(out.bytes, "abcde");
  EXPECT_EQ(in.at, 5u);  // the reader was never asked for more than the limit
}

TEST(Copy, AWriteFailureEndsTheCopy) {
  Chunks in("abc", 1);
  Refusing out;
  auto n = base::copy(in, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "disk full");
  EXPECT_EQ(in.at, 1u);
}

}  // namespace
