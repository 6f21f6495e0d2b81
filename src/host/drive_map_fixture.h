// Test helper: a drive map inside a test's private configuration folder.
//
// mapDrive('c') makes a fresh folder and the symlink drives/c to it, so that
// "C:\..." reaches real files of the test; mapUnc() makes drives/unc, below
// which servers and shares are plain folders. Everything lives inside the
// TestEnvironment's folder and goes with it.
#ifndef KSNUP_HOST_DRIVE_MAP_FIXTURE_H_
#define KSNUP_HOST_DRIVE_MAP_FIXTURE_H_

#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace ksntest {

class DriveMap {
 public:
  explicit DriveMap(const TestEnvironment& env) : config_(env.configFolder()) {
    std::filesystem::create_directories(config_ + "/drives");
  }

  // The host folder that now stands for the drive.
  std::string mapDrive(char letter) {
    std::string folder = config_ + "/drive-" + letter;
    std::filesystem::create_directories(folder);
    std::filesystem::create_directory_symlink(folder, config_ + "/drives/" + letter);
    return folder;
  }

  // The host folder that holds the servers of UNC paths.
  std::string mapUnc() {
    std::string folder = config_ + "/drives/unc";
    std::filesystem::create_directories(folder);
    return folder;
  }

  // A server and share below the UNC root; returns the share's host folder.
  std::string makeShare(const std::string& server, const std::string& share) {
    std::string folder = mapUnc() + "/" + server + "/" + share;
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  std::string config_;
};

}  // namespace ksntest

#endif  // KSNUP_HOST_DRIVE_MAP_FIXTURE_H_
