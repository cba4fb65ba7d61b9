/*
 * Checks little-endian reading and writing against one eight-byte array, in fixed widths and in a
 * byte count that the caller gives.
 */
#include "agent/base/little_endian.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LittleEndian, ReadsAndWritesTheLowByteFirst) {
  const unsigned char bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
  EXPECT_EQ(base::le16(bytes), 0x0201u);
  EXPECT_EQ(base::le32(bytes), 0x04030201u);
  EXPECT_EQ(base::le64(bytes), 0xF807060504030201u);
  EXPECT_EQ(base::loadLittleEndian(bytes + 1, 3), 0x040302u);

  unsigned char stored[8] = {};
  base::storeLittleEndian(stored, 0xF807060504030201u, 8);
  EXPECT_EQ(std::string(stored, stored + 8), std::string(bytes, bytes + 8));
  std::string appended = "x";
  // The two bytes go after the existing x, 0C first, and 0A is dropped.
  base::appendLittleEndian(appended, 0x0A0B0C, 2);  // only the low bytes
  EXPECT_EQ(appended, "x\x0C\x0B");
}

}  // namespace
