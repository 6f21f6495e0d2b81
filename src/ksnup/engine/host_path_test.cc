// mapToHostPath: Windows-form paths through the drive map, as the update
// program sees them.
#include "ksnup/host_path.h"

#include <gtest/gtest.h>

#include <string>

#include "host/drive_map_fixture.h"
#include "support/test_env.h"

namespace {

TEST(HostPath, MapsThroughTheDriveMapAndRefusesWhatTheMapRefuses) {
  ksntest::TestEnvironment env;
  ksntest::DriveMap drives(env);
  drives.mapDrive('c');
  const std::string c = env.configFolder() + "/drives/c";  // the map's own entry, not resolved
  const std::string share = drives.makeShare("srv", "share");
  struct Case {
    const char* windows;
    int32_t result;
    std::string host;
  };
  // Refusal does not depend on where a path would end: "C:\Kestrin\..\etc" stays inside the drive
  // and is still refused for its "..".
  const Case cases[] = {
      {"C:\\Kestrin\\Help", 1, c + "/Kestrin/Help"},
      {"C:\\Kestrin\\Help\\", 1, c + "/Kestrin/Help"},  // a trailing separator gives no '/'
      {"C:\\", 1, c},
      {"\\\\srv\\share\\x", 1, share + "/x"},
      {"C:\\Kestrin\\..\\etc", 0, ""},
      {"C:\\a/b", 0, ""},
      {"D:\\unmapped", 0, ""},
      {"relative\\path", 0, ""},
  };
  for (const Case& c : cases) {
    // A preset value shows that a refused path clears the output instead of leaving the old text.
    std::string host = "stale";
    EXPECT_EQ(mapToHostPath(c.windows, &host), c.result) << c.windows;
    EXPECT_EQ(host, c.host) << c.windows;
  }
  std::string host = "stale";
  EXPECT_EQ(mapToHostPath(nullptr, &host), 0);
  EXPECT_EQ(host, "");
  // Without an output string the call answers 0 before it looks at the path.
  EXPECT_EQ(mapToHostPath("C:\\x", nullptr), 0);
}

// A tick is 100 nanoseconds. The Unix epoch lies 11644473600 seconds after 1601, times 10000000
// ticks; one second and 500 nanoseconds more add 10000000 + 5.
TEST(HostPath, FileTimesCountTicksSince1601) {
  FILETIME epoch = fileTimeFromHostTime(0, 0);
  uint64_t ticks = (uint64_t{epoch.dwHighDateTime} << 32) | epoch.dwLowDateTime;
  EXPECT_EQ(ticks, 116444736000000000ULL);
  FILETIME later = fileTimeFromHostTime(1, 500);
  uint64_t laterTicks = (uint64_t{later.dwHighDateTime} << 32) | later.dwLowDateTime;
  EXPECT_EQ(laterTicks - ticks, 10000005ULL);
}

}  // namespace
