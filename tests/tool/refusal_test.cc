// The ksnup tool's refusals that keep an update whole, end to end: the
// commands that change entries while an update run of the store is under
// way, `delete` of an entry whose interrupted update waits to be finished,
// and import files that are no documents. Each refusal must come at once,
// say why on standard error and leave the store as it was.
//
// An update run is played by this test holding the run lock file as a run
// holds it (an exclusive flock, its pid inside). The test does not load the
// library, so the update lock stays free and only the run lock can refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out, err;
  double seconds = 0;
};

class ToolRefusal : public ::testing::Test {
 protected:
  ToolRefusal() { fs::create_directories(updatesFolder()); }

  std::string updatesFolder() const { return env_.stateFolder() + "/updates"; }

  // Runs ksnup in `folder` (the test's root by default) with `args`; standard
  // error goes through a file. timeout(1) ends a run that hangs, so a test of
  // "at once" fails instead of stopping the suite.
  ToolRun run(const std::vector<std::string>& args, const std::string& folder = "") {
    const std::string errors = env_.root() + "/stderr.txt";
    std::vector<std::string> argv = {
        "/usr/bin/timeout", "20", "/bin/sh", "-c", "cd \"$1\" && f=$2 && shift 2 && exec \"$0\" \"$@\" 2>\"$f\"",
        ksntest::binDir() + "/ksnup", folder.empty() ? env_.root() : folder, errors};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    ksntest::ProcessResult result = ksntest::runProcess(argv);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {result.exitCode, result.output, ksntest::readFile(errors), took.count()};
  }
  std::string ok(const std::vector<std::string>& args) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
  }

  ksntest::TestEnvironment env_;
};

// The run lock file held the way an update run or a writing command holds it.
class RunLockHolder {
 public:
  RunLockHolder(const std::string& file, int how) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0) << file;
    EXPECT_EQ(::flock(fd_, how | LOCK_NB), 0);
    if (how == LOCK_EX) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      EXPECT_EQ(::ftruncate(fd_, 0), 0);
      EXPECT_EQ(::pwrite(fd_, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
    }
  }
  ~RunLockHolder() { ::close(fd_); }
  RunLockHolder(const RunLockHolder&) = delete;
  RunLockHolder& operator=(const RunLockHolder&) = delete;

 private:
  int fd_ = -1;
};

TEST_F(ToolRefusal, CommandsThatChangeEntriesWaitForNoRunAndChangeNothingDuringOne) {
  ok({"create", "--description", "one", "--source", "s1", "--target", "t1", "--package", "p"});
  const std::string document = env_.root() + "/entries.json";
  ksntest::writeFile(document, R"({"format": "ksnup-entries", "version": 1, "entries": [
      {"source": "s2", "target": "t2"}]})");
  const std::string before = ok({"export"});
  const std::vector<std::vector<std::string>> writers = {
      {"create", "--description", "two", "--source", "s2", "--target", "t2"},
      {"set", "1", "--description", "changed"},
      {"delete", "1"},
      {"package", "add", "1", "q"},
      {"package", "remove", "1", "p"},
      {"import", "--prune", document},
  };
  {
    RunLockHolder updateRun(updatesFolder() + "/update.lock", LOCK_EX);
    const std::string told = "ksnup: an update run (process " + std::to_string(::getpid()) +
                             ") is under way; nothing was changed\n";
    for (const std::vector<std::string>& args : writers) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      const ToolRun r = run(args);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, told);
      EXPECT_EQ(r.out, "");
      EXPECT_LT(r.seconds, 10.0);
    }
    EXPECT_EQ(ok({"export"}), before);
    // Reading, and an import that only checks, go on during the run.
    EXPECT_NE(ok({"list"}).find("one"), std::string::npos);
    EXPECT_NE(ok({"import", "--check", document}).find("s2"), std::string::npos);
  }
  // Another writing command holds the file shared, which writers share.
  {
    RunLockHolder writer(updatesFolder() + "/update.lock", LOCK_SH);
    ok({"set", "1", "--description", "changed"});
  }
  ok({"package", "add", "1", "q"});
  EXPECT_NE(ok({"show", "1"}).find("changed"), std::string::npos);
}

// Without its updates folder (a store that never ran an update) a writing
// command makes the folder and the run lock file, as a run would, so the two
// always meet on one file.
TEST_F(ToolRefusal, AWritingCommandMakesTheRunLockFileARunWouldMake) {
  fs::remove_all(env_.stateFolder());
  ok({"create", "--description", "one", "--source", "s1", "--target", "t1"});
  struct stat st;
  ASSERT_EQ(::stat(updatesFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(updatesFolder() + "/update.lock"));
}

// An interrupted update of an entry leaves its journal, which the next run
// finishes against that entry; deleting the entry first would leave the
// journal without it. Only the entry's own pending journal refuses.
TEST_F(ToolRefusal, DeleteRefusesAnEntryWhoseInterruptedUpdateWaitsToBeFinished) {
  struct Case {
    const char* name;
    const char* file;  // left in the updates folder; null: none
    int status;
  };
  const Case cases[] = {
      {"its own journal", "entry-1.journal", 1},
      {"another entry's journal", "entry-2.journal", 0},
      {"the record of its finished update", "entry-1.last", 0},
      {"nothing", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updatesFolder());
    fs::create_directories(updatesFolder());
    ok({"create", "--description", "one", "--source", "s1", "--target", "t1"});
    if (c.file != nullptr) ksntest::writeFile(updatesFolder() + "/" + c.file, "ksnup-journal\t1\n");
    const std::string before = ok({"export"});
    const ToolRun r = run({"delete", "1"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, "ksnup: entry 1: an unfinished update of this entry waits to be finished "
                       "by the next `ksnup update`; nothing was changed\n");
      EXPECT_EQ(ok({"export"}), before);
      fs::remove(updatesFolder() + "/" + c.file);
      ok({"delete", "1"});
    }
    EXPECT_EQ(ok({"list"}), "(no entries)\n");
  }
}

// An import file that is no document is refused at once, also with --check,
// naming the file as given and its real path; a FIFO without a writer must
// not hold the command. A missing file cannot be read (status 1).
TEST_F(ToolRefusal, AnImportFileThatIsNoDocumentIsRefusedAtOnce) {
  const std::string root = fs::canonical(env_.root()).string();
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  fs::create_directories(root + "/folder");
  const bool device = ::mknod((root + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (root + "/socket").c_str(), sizeof address.sun_path - 1);
  const bool socket = ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ksntest::writeFile(root + "/good.json", R"({"format": "ksnup-entries", "version": 1, "entries": [
      {"source": "s1", "target": "t1"}]})");
  fs::create_symlink("good.json", root + "/link.json");

  struct Case {
    const char* file;  // relative to the test's root, where the tool runs
    bool present;
    int status;
    std::string message;  // the line on standard error; empty: none
  };
  const std::string tail = "; nothing was changed\n";
  const Case cases[] = {
      {"fifo", true, 2, "ksnup: import: fifo (" + root + "/fifo) is a FIFO, not a document file" + tail},
      {"folder", true, 2,
       "ksnup: import: folder (" + root + "/folder) is a folder, not a document file" + tail},
      {"device", device, 2,
       "ksnup: import: device (" + root + "/device) is a device, not a document file" + tail},
      {"socket", socket, 2,
       "ksnup: import: socket (" + root + "/socket) is a socket, not a document file" + tail},
      {"missing.json", true, 1,
       "ksnup: import: missing.json (" + root + "/missing.json) cannot be read: No such file or directory" + tail},
      {"link.json", true, 0, ""},
      {"good.json", true, 0, ""},
  };
  for (const Case& c : cases) {
    if (!c.present) continue;  // mknod or bind not allowed here
    for (const bool check : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (check ? " --check" : ""));
      std::vector<std::string> args = {"import", c.file};
      if (check) args.insert(args.begin() + 1, "--check");
      const ToolRun r = run(args, root);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err, c.message);
      EXPECT_LT(r.seconds, 10.0);
    }
  }
  ::close(listening);
  // Only the good documents wrote anything: the one entry they name.
  EXPECT_EQ(ok({"list", "--json"}).find("\"number\": 2"), std::string::npos);
  EXPECT_NE(ok({"list", "--json"}).find("\"source\": \"s1\""), std::string::npos);
}

}  // namespace
