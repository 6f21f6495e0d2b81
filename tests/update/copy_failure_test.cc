// A copy that fails on the way (a file-size limit reached halfway, a target
// file that cannot be replaced, a full disk) leaves the target exactly as it
// was, and a second run after the cause is gone finishes the job.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "update/update_fixture.h"

namespace ksntest {
namespace {

// Each test builds a source and a target tree, makes an entry for them, takes a snapshot of the
// target and starts the driver under one hindrance. It then expects exit code 1 and an equal
// snapshot. The hindrances that need undoing are held by two scope guards, which set them up in
// the constructor and lift them in the destructor. Three tests then run the same entry again with
// the hindrance gone and expect exit code 0, so the order of snapshot, hindrance and second run
// matters.
constexpr uint32_t kFileDriven = 0x1;
constexpr uint32_t kSubDirectory = 0x8;

// Marks a file immutable for the scope of a test, and always takes the mark off.
class ImmutableFile {
 public:
  // Marking can fail, for instance without the privilege for it or on a file system that lacks the
  // flag, so a test has to check marked() before it relies on the file being locked.
  explicit ImmutableFile(const std::string& path) : path_(path) { marked_ = setFlag(true); }
  ~ImmutableFile() {
    if (marked_) setFlag(false);
  }
  // A copy would clear the flag when it is destroyed, while the first object still counts on it.
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool marked() const { return marked_; }

 private:
  bool setFlag(bool on) {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that the file's other flags survive the write. If the
    // read fails, done is false and the && below skips the write, which would otherwise store
    // flags built from 0.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::string path_;
  bool marked_ = false;
};

// A small tmpfs mounted on a folder for the scope of a test, always unmounted.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, const char* size) : folder_(folder) {
    ksntest::keepMountsPrivate();
    std::filesystem::create_directories(folder);
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even if something still holds a file open on it,
    // where a plain unmount would fail as busy.
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

class CopyFailure : public UpdateFixture {
 protected:
  void makeTrees() {
    put(source(), "a.txt", "small and new", 1700000900);
    put(source(), "app.dll", "new app", 1700000900, 0755);
    // This is 3 MiB, or 3145728 bytes, and the limits in the tests are chosen around it: a file
    // size of 1 MiB and disks of 1 MiB and 5 MiB.
    put(source(), "sub/big.bin", std::string(3 << 20, 'b'), 1700000900);
    put(source(), "sub/z.txt", "after the big one", 1700000900);
    put(target(), "app.dll", "old app", 1700000000);
    // The source has no such file, so the snapshots also show whether a file known only to the
    // target survives.
    put(target(), "sub/keep.txt", "stays", 1700000000);
  }
};

TEST_F(CopyFailure, AFileSizeLimitHalfwayLeavesTheTargetAsItWas) {
  makeTrees();
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  const Snapshot before = snapshotOf(target());
  // The limit of 1048576 bytes is a third of big.bin, while the other source files are a few bytes
  // long and stay under it.
  ProcessResult run = driver({"run", entry, "--workers", "1", "--fsize", "1048576"});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("left as it was"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotOf(target()), before) << describe(snapshotOf(target()));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_NE(messageLog().find("The update of entry " + entry + " failed"), std::string::npos);

  ProcessResult again = driver({"run", entry});
  ASSERT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(snapshotOf(target())["sub/big.bin"], snapshotOf(source())["sub/big.bin"]);
}

TEST_F(CopyFailure, AFileThatCannotBeReplacedStopsTheUpdateBeforeTheCommit) {
  makeTrees();
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  const Snapshot before = snapshotOf(target());
  {
    // The inner block ends the lock before the second run, which has to replace this same file.
    ImmutableFile locked(target() + "/app.dll");
    ASSERT_TRUE(locked.marked());
    ProcessResult run = driver({"run", entry});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("app.dll"), std::string::npos) << run.output;
    EXPECT_EQ(snapshotOf(target()), before) << describe(snapshotOf(target()));
    EXPECT_TRUE(leftovers().empty());
  }
  ProcessResult again = driver({"run", entry});
  EXPECT_EQ(again.exitCode, 0) << again.output;
}

TEST_F(CopyFailure, AFolderOrFileInTheWayRefusesThePlan) {
  put(source(), "app.dll", "new");
  put(source(), "lib/x.dll", "x");
  struct Case {
    const char* what;
    const char* folder;  // made in the target
    const char* file;
  };
  const Case cases[] = {
      {"a folder where a file goes", "app.dll", nullptr},
      {"a file where a folder goes", nullptr, "lib"},
  };
  for (const Case& c : cases) {
    // Both cases share one target, so the folder app.dll of the first must be gone before the
    // second puts its file lib there.
    std::filesystem::remove_all(target());
    if (c.folder != nullptr) std::filesystem::create_directories(target() + "/" + c.folder);
    if (c.file != nullptr) put(target(), c.file, "in the way");
    const Snapshot before = snapshotOf(target());
    const std::string entry = createEntry(kFileDriven | kSubDirectory);
    ProcessResult run = driver({"run", entry});
    EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.output;
    EXPECT_EQ(snapshotOf(target()), before) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(CopyFailure, AFullDiskIsToldBeforeAnythingIsCopied) {
  // The mount comes before makeTrees because it would hide anything already in the folder.
  SmallDisk disk(c_ + "/Kestrin", "1m");
  ASSERT_TRUE(disk.mounted());
  makeTrees();
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  const Snapshot before = snapshotOf(target());
  ProcessResult plan = driver({"plan", entry});
  EXPECT_NE(plan.output.find("free space"), std::string::npos) << plan.output;
  ProcessResult run = driver({"run", entry});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(snapshotOf(target()), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CopyFailure, ADiskThatFillsWhileStagingLeavesTheTargetAsItWas) {
  SmallDisk disk(c_ + "/Kestrin", "5m");
  ASSERT_TRUE(disk.mounted());
  makeTrees();
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  const Snapshot before = snapshotOf(target());
  {
    // Another program takes the room once the plan has counted on it: at the
    // second step, the first file staged.
    PausedRun run(this, {"run", entry, "--workers", "1"}, 2);
    ASSERT_TRUE(run.paused());
    // With 4 of the 5 MiB taken, at most 1 MiB is left for the 3 MiB of big.bin.
    put(c_ + "/Kestrin", "filler", std::string(4 << 20, 'f'));
    EXPECT_EQ(run.finish(), 1);
  }
  EXPECT_EQ(snapshotOf(target()), before) << describe(snapshotOf(target()));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(backupFolders().empty());
  EXPECT_NE(messageLog().find("No space left on device"), std::string::npos) << messageLog();
  std::filesystem::remove(c_ + "/Kestrin/filler");
  ProcessResult again = driver({"run", entry});
  EXPECT_EQ(again.exitCode, 0) << again.output;
}

TEST_F(CopyFailure, AStoreThatCannotBeReadStopsTheUpdate) {
  makeTrees();
  const std::string entry = createEntry(kFileDriven | kSubDirectory);
  const Snapshot before = snapshotOf(target());
  // The entry is already stored at this point. The write-ahead log goes too, since it could still
  // hold valid pages beside the overwritten main file.
  std::filesystem::remove(env_.storePath() + "-wal");
  std::filesystem::remove(env_.storePath() + "-shm");
  writeFile(env_.storePath(), std::string(8192, 'x'));  // no database at all
  ProcessResult run = driver({"run", entry});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("store cannot be read"), std::string::npos) << run.output;
  EXPECT_EQ(snapshotOf(target()), before);
}

}  // namespace
}  // namespace ksntest
