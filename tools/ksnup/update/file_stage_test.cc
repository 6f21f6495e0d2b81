// Staging one file: the copy stops at the size the plan saw. A source that
// says it holds N bytes and then gives more (a share's server can do that
// after the plan, and a file in /proc does it always: it says 0) is refused
// after N bytes and one more are read, never read to its end.
#include "update/file_stage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "fs/kernel.h"
#include "update/file_work.h"
#include "support/test_env.h"
#include "manifest/content_hash.h"

namespace update {
namespace {

FileCopy copyOf(int root, const std::string& relative) {
  struct stat st {};
  Fd file(::openat(root, relative.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file.valid()) << relative;
  EXPECT_EQ(::fstat(file.get(), &st), 0);
  FileCopy copy;
  copy.relative = relative;
  copy.size = static_cast<uint64_t>(st.st_size);
  copy.modifiedSeconds = st.st_mtim.tv_sec;
  copy.modifiedNanoseconds = st.st_mtim.tv_nsec;
  copy.mode = 0644;
  return copy;
}

TEST(StageFile, StopsAtThePlannedSizeAndRefusesAFileThatGoesOn) {
  ksntest::TempFolder source, staged;
  ksntest::writeFile(source.path() + "/app.dll", "twelve bytes");
  ksntest::writeFile(source.path() + "/big.dll", std::string(300 << 10, 'b'));
  const struct {
    const char* what;
    std::string root, relative;
    bool signedSource;
    const char* problem;  // in the refusal; empty: staged whole
  } cases[] = {
      {"a file as long as planned, signed", source.path(), "app.dll", true, ""},
      {"a small file as long as planned", source.path(), "app.dll", false, ""},
      {"a large file as long as planned, copied in the kernel", source.path(), "big.dll", false, ""},
      {"a file that goes on, signed", "/proc/self", "status", true, "(longer-than-listed)"},
      {"a file that goes on, unsigned", "/proc/self", "status", false, "grew while it was copied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fd root(::open(c.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd stagedFolder(::open(staged.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid() && stagedFolder.valid());
    const FileCopy copy = copyOf(root.get(), c.relative);
    const std::string name = "staged-" + std::to_string(++n);
    std::atomic<uint64_t> bytesDone{0};
    PlacedDigest digest;
    const Status result = stageFile(copy, {root.get(), c.root + "/" + c.relative, stagedFolder.get(), name, name}, false, &bytesDone,
                                    &digest, c.signedSource);
    const std::string problem = result ? std::string() : result.failure().message();
    struct stat st {};
    ASSERT_EQ(::stat((staged.path() + "/" + name).c_str(), &st), 0);
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(digest.size, copy.size);
      EXPECT_EQ(digest.kind, c.signedSource ? HashKind::Blake2b : HashKind::Xxh3);
      PlacedHasher expected(digest.kind);
      const std::string bytes = ksntest::readFile(c.root + "/" + c.relative);
      expected.update(bytes.data(), bytes.size());
      EXPECT_EQ(digest, expected.finish()) << "the hash is of the bytes staged";
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), copy.size);
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(copy.size, 0u) << "a file in /proc says it is empty";
      EXPECT_EQ(st.st_size, 0) << "nothing past the planned size was written";
      EXPECT_EQ(bytesDone.load(), 0u);
    }
  }
}

// The read that fails in the next copy (counted from 1; 0: none fails).
std::atomic<int> failingRead{0};
std::atomic<int> readsDone{0};

ssize_t readFailingOnce(int fd, void* buffer, std::size_t size) {
  if (readsDone.fetch_add(1) + 1 == failingRead.load()) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, buffer, size);
}

// A large file of a signed source is hashed on a thread of its own while it
// is copied: the hash is still that of exactly the bytes staged, block by
// block in their order, and a read that fails at any block ends the copy
// with the failure, leaving no thread behind.
TEST(StageFile, ALargeSignedFileIsHashedBesideItsCopy) {
  ksntest::TempFolder source, staged;
  std::string bytes((5 << 20) + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 4096) % 251);
  ksntest::writeFile(source.path() + "/large.dll", bytes);
  Fd root(::open(source.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd stagedFolder(::open(staged.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid() && stagedFolder.valid());
  const FileCopy copy = copyOf(root.get(), "large.dll");
  PlacedHasher whole(HashKind::Blake2b);
  whole.update(bytes.data(), bytes.size());
  const PlacedDigest expected = whole.finish();

  ksnfs::KernelOverride kernel;
  kernel.calls().read = readFailingOnce;
  for (int failAt : {0, 1, 2, 4, 6}) {
    SCOPED_TRACE("the read that fails: " + std::to_string(failAt));
    failingRead = failAt;
    readsDone = 0;
    const std::string name = "staged-" + std::to_string(failAt);
    std::atomic<uint64_t> bytesDone{0};
    PlacedDigest digest;
    const Status result = stageFile(copy, {root.get(), source.path() + "/large.dll", stagedFolder.get(), name, name},
                                    false, &bytesDone, &digest, true);
    if (failAt == 0) {
      ASSERT_TRUE(result) << result.failure().message();
      EXPECT_EQ(digest, expected) << "the hash is of the bytes staged, in their order";
      EXPECT_EQ(ksntest::readFile(staged.path() + "/" + name), bytes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.failure().message().find("cannot copy"), std::string::npos) << result.failure().message();
      EXPECT_EQ(bytesDone.load(), (uint64_t{1} << 20) * static_cast<uint64_t>(failAt - 1));
    }
  }
}

}  // namespace
}  // namespace update
