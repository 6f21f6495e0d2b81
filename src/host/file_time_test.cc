// CompareFileTime: the two halves form one unsigned 64-bit tick count.
#include "host/file_time.h"

#include <gtest/gtest.h>

namespace {

struct FileTimeCase {
  FILETIME first;
  FILETIME second;
  int32_t expected;
};

TEST(FileTime, ComparesHighHalvesFirstAndBothHalvesUnsigned) {
  const FileTimeCase cases[] = {
      {{5, 1}, {5, 1}, 0},
      {{4, 1}, {5, 1}, -1},
      {{6, 1}, {5, 1}, 1},
      {{0xFFFFFFFFu, 0}, {0, 1}, -1},           // a large low half never beats a higher high half
      {{0, 1}, {0xFFFFFFFFu, 0}, 1},
      {{0, 0x80000000u}, {0, 0x7FFFFFFFu}, 1},  // top bit set: later, not negative
      {{0x80000000u, 0}, {0x7FFFFFFFu, 0}, 1},
      {{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}, -1},
  };
  for (const FileTimeCase& c : cases) {
    EXPECT_EQ(host::CompareFileTime(&c.first, &c.second), c.expected)
        << c.first.dwHighDateTime << ":" << c.first.dwLowDateTime << " vs "
        << c.second.dwHighDateTime << ":" << c.second.dwLowDateTime;
  }
}

}  // namespace
