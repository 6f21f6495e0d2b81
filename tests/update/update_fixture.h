// The end-to-end tests' fixture: a private user with drive C mapped to a
// fresh folder, a source and a target folder on it, the update driver run
// as a program of its own, and snapshots of folders that show every byte,
// mode and last-write time, hidden files included.
#ifndef KSNUP_TESTS_UPDATE_UPDATE_FIXTURE_H_
#define KSNUP_TESTS_UPDATE_UPDATE_FIXTURE_H_

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/drive_map_fixture.h"
#include "support/test_env.h"

namespace ksntest {

struct FileInfo {
  bool folder = false;
  std::string content;
  uint32_t mode = 0;
  int64_t modified = 0;  // nanoseconds since 1970; 0 for folders
  bool operator==(const FileInfo&) const = default;
};
using Snapshot = std::map<std::string, FileInfo>;

inline Snapshot snapshotOf(const std::string& root) {
  Snapshot out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = item.path().string();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    FileInfo info;
    info.folder = S_ISDIR(st.st_mode);
    info.mode = st.st_mode & 07777;
    if (!info.folder) {
      info.content = readFile(path);
      info.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    out[path.substr(root.size() + 1)] = info;
  }
  return out;
}

inline std::string describe(const Snapshot& snapshot) {
  std::string out;
  for (const auto& [name, info] : snapshot) {
    out += name + (info.folder ? "/" : " [" + info.content.substr(0, 20) + "] ") +
           std::to_string(info.mode) + " " + std::to_string(info.modified) + "\n";
  }
  return out;
}

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture() {
    DriveMap drives(env_);
    c_ = drives.mapDrive('c');
    std::filesystem::create_directories(source());
  }

  std::string source() const { return c_ + "/updates/help"; }
  std::string target() const { return c_ + "/Kestrin/Help"; }
  static constexpr const char* kSourceWindows = "C:\\updates\\help";
  static constexpr const char* kTargetWindows = "C:\\Kestrin\\Help";

  // Writes a file below `root` with a last-write time in seconds and a mode.
  static void put(const std::string& root, const std::string& relative, const std::string& content,
                  int64_t modified = 1700000000, uint32_t mode = 0644) {
    const std::string path = root + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, content);
    chmod(path.c_str(), mode);
    struct timespec times[2] = {{modified, 0}, {modified, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // A source that, through its package list "list.pkg", replaces, adds (in
  // new folders, one file large enough to be copied in the kernel), deletes
  // and moves the level of the old target below.
  void putReplacingSource() {
    put(source(), "QPTFIDX", "V2R0M0", 1700000900);
    put(source(), "list.pkg", "MBRF app.dll\r\nMBRF new\\added.dll\r\nMBRF new\\deep\\more.dll\r\n"
                              "MBRF same.dll\r\nMBRF new\\large.dat\r\nDLTF obsolete.dll\r\n");
    put(source(), "new/large.dat", std::string(300 << 10, 'L'), 1700000900);
    put(source(), "app.dll", "app, second edition", 1700000900, 0755);
    put(source(), "new/added.dll", "added", 1700000900);
    put(source(), "new/deep/more.dll", "more", 1700000900);
    put(source(), "same.dll", "same", 1700000000);
  }
  // The target that source updates (made afresh): a level file, a file it
  // replaces, one it leaves, one it deletes, and the user's own.
  void putOldTarget() {
    std::filesystem::remove_all(target());
    put(target(), "QPTFIDX", "V1R0M0", 1700000000, 0444);
    put(target(), "app.dll", "app, first edition", 1700000000, 0700);
    put(target(), "same.dll", "same", 1700000000);
    put(target(), "obsolete.dll", "obsolete", 1690000000, 0600);
    put(target(), "local.cfg", "the user's own", 1690000000);
  }

  ProcessResult driver(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binDir() + "/update_driver"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }

  // A new entry from the source to the target; its entry number.
  std::string createEntry(uint32_t attributes, const std::string& callback = "",
                          const std::vector<std::string>& packages = {},
                          const std::string& sourceWindows = kSourceWindows,
                          const std::string& targetWindows = kTargetWindows) {
    std::vector<std::string> args = {"create", "Help files", sourceWindows, targetWindows,
                                     std::to_string(attributes), callback};
    args.insert(args.end(), packages.begin(), packages.end());
    ProcessResult created = driver(args);
    EXPECT_EQ(created.exitCode, 0) << created.output;
    std::string number = created.output.substr(0, created.output.find('\n'));
    EXPECT_FALSE(number.empty() || number == "0") << created.output;
    return number;
  }

  // The lines of a driver's output that begin with `key`, without the key.
  static std::vector<std::string> linesOf(const std::string& output, const std::string& key) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < output.size()) {
      std::size_t lf = output.find('\n', pos);
      std::string line = output.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
      if (line.compare(0, key.size() + 1, key + "\t") == 0) out.push_back(line.substr(key.size() + 1));
      if (lf == std::string::npos) break;
      pos = lf + 1;
    }
    return out;
  }

  // Staged files, journals: what a run leaves only when it did not end well.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& item : std::filesystem::recursive_directory_iterator(c_)) {
      const std::string name = item.path().filename().string();
      if (name.rfind(".ksnup-", 0) == 0) out.push_back(item.path().string());
    }
    const std::string journals = env_.stateFolder() + "/updates";
    if (std::filesystem::exists(journals)) {
      for (const auto& item : std::filesystem::directory_iterator(journals)) {
        if (item.path().extension() == ".journal") out.push_back(item.path().string());
      }
    }
    return out;
  }

  // The backup folders beside the target.
  std::vector<std::string> backupFolders() const {
    std::vector<std::string> out;
    for (const auto& item : std::filesystem::directory_iterator(c_ + "/Kestrin")) {
      if (item.path().filename().string().rfind(".Help.ksnup-backup-", 0) == 0) {
        out.push_back(item.path().string());
      }
    }
    return out;
  }

  // A run of the driver that waits at its K-th step until the test lets it go on.
  class PausedRun {
   public:
    PausedRun(UpdateFixture* fixture, const std::vector<std::string>& args, long step)
        : gate_(fixture->env_.root() + "/gate-" + std::to_string(step)) {
      std::vector<std::string> argv = {binDir() + "/update_driver"};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.insert(argv.end(), {"--pause-at", std::to_string(step), "--until", gate_});
      peer_ = std::make_unique<Peer>(argv);
    }
    // Waits until the run stands at its step; false when it ended before.
    bool paused() {
      for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(gate_ + ".paused")) return true;
        usleep(10000);
      }
      return false;
    }
    int finish() {
      writeFile(gate_, "go");
      return peer_->wait();
    }

   private:
    std::string gate_;
    std::unique_ptr<Peer> peer_;
  };

  std::string messageLog() const { return readFile(env_.messageLogPath()); }

  TestEnvironment env_;
  std::string c_;
};

}  // namespace ksntest

#endif  // KSNUP_TESTS_UPDATE_UPDATE_FIXTURE_H_
