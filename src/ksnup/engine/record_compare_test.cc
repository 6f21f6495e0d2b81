// The record comparisons by last-write time and by size.
#include <gtest/gtest.h>

#include "ksnup/engine.h"

namespace {

WIN32_FIND_DATAA recordOfSize(uint32_t high, uint32_t low) {
  WIN32_FIND_DATAA record{};
  record.nFileSizeHigh = high;
  record.nFileSizeLow = low;
  return record;
}

WIN32_FIND_DATAA recordWrittenAt(uint32_t high, uint32_t low) {
  WIN32_FIND_DATAA record{};
  record.ftLastWriteTime = {low, high};
  return record;
}

struct SizeCase {
  WIN32_FIND_DATAA first;
  WIN32_FIND_DATAA second;
  int64_t expected;
};

TEST(RecordCompare, FileSizeDifferenceIsSignedAndSpansBothHalves) {
  const SizeCase cases[] = {
      {recordOfSize(1, 0), recordOfSize(0, 1), 4294967295LL},    // 4 GiB against 1 byte
      {recordOfSize(0, 1), recordOfSize(1, 0), -4294967295LL},
      {recordOfSize(0, 100), recordOfSize(0, 300), -200},
      {recordOfSize(0, 0xFFFFFFFFu), recordOfSize(0, 0), 4294967295LL},  // low half unsigned
      {recordOfSize(1, 705032704), recordOfSize(0, 0), 5000000000LL},
      {recordOfSize(7, 7), recordOfSize(7, 7), 0},
      // Beyond the signed range the difference wraps; it is never undefined.
      {recordOfSize(0xFFFFFFFFu, 0xFFFFFFFFu), recordOfSize(0, 0), -1},
      {recordOfSize(0x80000000u, 0), recordOfSize(0, 0), INT64_MIN},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(fileSizeDifference(&c.first, &c.second), c.expected);
  }
}

// Only the last-write time counts; creation and access times and the sizes
// take no part.
TEST(RecordCompare, CompareLastWriteTimeLooksAtTheLastWriteTimeOnly) {
  struct TimeCase {
    WIN32_FIND_DATAA first;
    WIN32_FIND_DATAA second;
    int32_t expected;
  };
  WIN32_FIND_DATAA noisy = recordWrittenAt(3, 9);
  noisy.ftCreationTime = {0xFFFFFFFFu, 0xFFFFFFFFu};
  noisy.ftLastAccessTime = {1, 1};
  noisy.nFileSizeLow = 12345;
  const TimeCase cases[] = {
      {recordWrittenAt(3, 8), recordWrittenAt(3, 9), -1},
      {recordWrittenAt(3, 9), recordWrittenAt(3, 9), 0},
      {recordWrittenAt(4, 0), recordWrittenAt(3, 0xFFFFFFFFu), 1},
      {noisy, recordWrittenAt(3, 9), 0},
      {recordWrittenAt(0x80000000u, 0), recordWrittenAt(1, 0), 1},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(compareLastWriteTime(c.first, c.second), c.expected);
  }
}

}  // namespace
