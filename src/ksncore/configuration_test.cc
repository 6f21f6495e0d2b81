// The configuration store seen through its keywords: defaults, persistence
// across connections and processes, the binding of a keyword, the database
// it lives in, and a store that cannot be used.
#include "ksncore/configuration.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store_test_support.h"
#include "support/test_env.h"

namespace {

using storetest::DirectStore;
using storetest::kNotFound;
using storetest::read;

class ConfigurationTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env_;
  PiBbIdentifierBasedKeyWord keyword_ = storetest::updateKeyword();
};

TEST_F(ConfigurationTest, KeyWithoutValueGivesTheDefaultAndAnEmptyValueIsAValue) {
  EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_NOT_FOUND");
  EXPECT_EQ(keyword_.getAttributeValue("UPDT.1.Status", "other default", 0).text, "other default");
  EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Description", ""), 1);
  EXPECT_EQ(read(keyword_, "UPDT.1.Description").text, "");
  ConfigString value = read(keyword_, "UPDT.1.Description");
  EXPECT_EQ(value.firstTag, 0);
  EXPECT_EQ(value.secondTag, 1);
}

TEST_F(ConfigurationTest, ValuesPersistUnderTheirKeywordAndKeyOnly) {
  EXPECT_EQ(keyword_.setAttributeValue("UPDT.7.Status", "KSN_IN_USE"), 1);
  EXPECT_EQ(keyword_.setAttributeValue("UPDT.7.Status", "KSN_AVAILABLE"), 1);  // replaces
  EXPECT_EQ(keyword_.setAttributeValue("UPDT.12.Package.3.", "pkg\\one.lst"), 1);
  EXPECT_EQ(read(keyword_, "UPDT.7.Status").text, "KSN_AVAILABLE");
  EXPECT_EQ(read(keyword_, "UPDT.12.Package.3.").text, "pkg\\one.lst");
  EXPECT_EQ(read(keyword_, "UPDT.12.Package.3").text, "KSN_NOT_FOUND");  // keys are exact
  EXPECT_EQ(read(keyword_, "updt.7.status").text, "KSN_NOT_FOUND");

  // A keyword made alike reads the same values; one bound elsewhere does not.
  EXPECT_EQ(read(storetest::updateKeyword(), "UPDT.7.Status").text, "KSN_AVAILABLE");
  EXPECT_EQ(read(PiBbIdentifierBasedKeyWord("Update entries", "Update", ">>CURUSER", 9, 9),
                 "UPDT.7.Status").text,
            "KSN_AVAILABLE");  // kind and options mean nothing to the store
  const PiAdConfiguration others[] = {
      {"Other entries", "Update", ">>CURUSER"},
      {"Update entries", "Other", ">>CURUSER"},
      {"Update entries", "Update", ">>ALLUSERS"},
  };
  for (const PiAdConfiguration& other : others)
    EXPECT_EQ(read(other, "UPDT.7.Status").text, "KSN_NOT_FOUND") << other.identifier().text;

  DirectStore direct(env_.storePath());
  EXPECT_EQ(direct.value("UPDT.7.Status"), "KSN_AVAILABLE");
}

TEST_F(ConfigurationTest, StoreIsOneWalDatabaseInTheConfigFolder) {
  ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
  DirectStore direct(env_.storePath());
  EXPECT_EQ(direct.pragma("journal_mode"), "wal");
  struct stat st{};
  ASSERT_EQ(stat(env_.configFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The settings are the user's own: the folder is 0700 and the files 0600
// whatever the umask, also when the folder was made beforehand (as
// `mkdir -p` makes it, 0755) or files were left with wider modes.
TEST_F(ConfigurationTest, StoreFolderAndFilesArePrivateWhateverTheUmask) {
  const struct {
    const char* name;
    mode_t umask;
    int folderMode;  // -1: the library makes the folder
    int fileMode;    // -1: the library makes the file
  } cases[] = {
      {"new folder, umask 022", 022, -1, -1},
      {"new folder, umask 0", 0, -1, -1},
      {"folder made by mkdir -p", 022, 0755, -1},
      {"open folder and file, umask 0", 0, 0777, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ksntest::TempFolder home;
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    const std::string folder = home.path() + "/kestrin";
    const std::string store = folder + "/config.db";
    if (c.folderMode >= 0) {
      std::filesystem::create_directories(folder);
      chmod(folder.c_str(), static_cast<mode_t>(c.folderMode));
    }
    if (c.fileMode >= 0) {
      ksntest::writeFile(store, "");
      chmod(store.c_str(), static_cast<mode_t>(c.fileMode));
    }
    const mode_t saved = umask(c.umask);
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
    umask(saved);
    for (const std::string& path : {folder, store, store + "-wal", store + "-shm"}) {
      struct stat st{};
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, path == folder ? 0700u : 0600u) << path;
    }
  }
}

// The folders follow the environment: a changed XDG_CONFIG_HOME is another
// store, and changing back finds the first one as it was.
TEST_F(ConfigurationTest, EachCallUsesTheStoreOfTheCurrentConfigFolder) {
  ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "first"), 1);
  ksntest::TempFolder second;
  setenv("XDG_CONFIG_HOME", second.path().c_str(), 1);
  EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "KSN_NOT_FOUND");
  ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "second"), 1);
  setenv("XDG_CONFIG_HOME", (env_.root() + "/config").c_str(), 1);
  EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "first");
  DirectStore direct(second.path() + "/kestrin/config.db");
  EXPECT_EQ(direct.value("UPDT.1.Source"), "second");
}

// A child of fork() must not use the connection it inherited (it would share
// the parent's file locks); it opens its own, and the parent's stays sound.
TEST_F(ConfigurationTest, AnotherProcessSeesTheValuesAndForkedChildrenOpenTheirOwn) {
  ASSERT_EQ(keyword_.setAttributeValue("UPDT.2.Status", "KSN_IN_USE"), 1);
  for (bool runExitHandlers : {false, true}) {
    SCOPED_TRACE(runExitHandlers ? "child ends with exit()" : "child ends with _exit()");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      if (read(keyword_, "UPDT.2.Status").text != "KSN_IN_USE") code |= 1;
      if (keyword_.setAttributeValue("UPDT.2.Target", runExitHandlers ? "B" : "A") != 1) code |= 2;
      if (runExitHandlers) std::exit(code);  // the thread's connection is destroyed on the way
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read(keyword_, "UPDT.2.Target").text, runExitHandlers ? "B" : "A");
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.2.Time", "1700000000"), 1);
    EXPECT_EQ(read(keyword_, "UPDT.2.Time").text, "1700000000");
  }
  DirectStore direct(env_.storePath());
  EXPECT_EQ(direct.value("UPDT.2.Target"), "B");
  EXPECT_EQ(direct.pragma("integrity_check"), "ok");
}

TEST_F(ConfigurationTest, ThreadsWriteAndReadThroughTheirOwnConnections) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PiBbIdentifierBasedKeyWord keyword = storetest::updateKeyword();
      for (int i = 0; i < kWrites; ++i) {
        std::string key = "UPDT." + std::to_string(t + 1) + ".Package." + std::to_string(i) + ".";
        if (keyword.setAttributeValue(key.c_str(), key.c_str()) != 1 ||
            read(keyword, key.c_str()).text != key)
          ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  EXPECT_EQ(read(keyword_, "UPDT.4.Package.49.").text, "UPDT.4.Package.49.");
}

TEST_F(ConfigurationTest, EqualityAndAssignmentConcernTheBinding) {
  PiAdConfiguration a("Update entries", "Update", ">>CURUSER");
  PiAdConfiguration same("Update entries", "Update", ">>CURUSER");
  const PiAdConfiguration different[] = {
      {"Other", "Update", ">>CURUSER"},
      {"Update entries", "Other", ">>CURUSER"},
      {"Update entries", "Update", ">>OTHER"},
  };
  EXPECT_NE(a.isEqual(&same), 0);
  EXPECT_TRUE(a == same);
  EXPECT_NE(a.isEqual(&a), 0);
  EXPECT_EQ(a.isEqual(nullptr), 0);
  for (const PiAdConfiguration& d : different) {
    EXPECT_EQ(a.isEqual(&d), 0);
    EXPECT_FALSE(a == d);
  }

  PiAdConfiguration target("Other", "Other", ">>OTHER");
  target.assign(nullptr);
  EXPECT_EQ(target.identifier().text, "Other");
  target.assign(&a);
  EXPECT_TRUE(target == a);
  EXPECT_EQ(target.component().text, "Update");
  target = different[2];
  EXPECT_EQ(target.scope().text, ">>OTHER");

  PiBbIdentifierBasedKeyWord keyword = storetest::updateKeyword();
  PiBbIdentifierBasedKeyWord copy(keyword);
  EXPECT_TRUE(copy == keyword);
  EXPECT_TRUE(static_cast<const PiAdConfiguration&>(keyword) == a);
}

// A store that cannot be used never fails its callers: reads give the
// default, writes are dropped, and the fault is recorded once.
class BrokenStoreTest : public ConfigurationTest {
 protected:
  void exerciseStore() {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_NOT_FOUND");
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 0);
      StoreTransaction transaction(StoreTransaction::kWrite);
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "x"), 0);
      EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "KSN_NOT_FOUND");
      transaction.commit();
    }
  }
  void expectOneLogLine(const std::string& error) {
    std::vector<std::string> lines = storetest::storeLogLines(env_);
    ASSERT_EQ(lines.size(), 1u) << ksntest::readFile(env_.messageLogPath());
    EXPECT_NE(lines[0].find(env_.storePath()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(error), std::string::npos) << lines[0];
  }
};

TEST_F(BrokenStoreTest, PlainFileWhereTheConfigFolderBelongs) {
  ksntest::removeTree(env_.configFolder());
  std::filesystem::create_directories(env_.root() + "/config");
  ksntest::writeFile(env_.configFolder(), "not a folder");
  exerciseStore();
  expectOneLogLine("a file stands where a folder of its path belongs");
  EXPECT_EQ(ksntest::readFile(env_.configFolder()), "not a folder");

  // Once the fault is gone the store heals; the old line is not repeated.
  ksntest::removeTree(env_.configFolder());
  EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
  EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
  EXPECT_EQ(storetest::storeLogLines(env_).size(), 1u);
}

TEST_F(BrokenStoreTest, CorruptDatabaseFile) {
  std::filesystem::create_directories(env_.configFolder());
  std::string garbage;
  for (int i = 0; i < 512; ++i) garbage += "this is no database ";
  ksntest::writeFile(env_.storePath(), garbage);
  exerciseStore();
  expectOneLogLine(sqlite3_errstr(SQLITE_NOTADB));
  EXPECT_EQ(ksntest::readFile(env_.storePath()), garbage);  // the file is left for inspection
}

// Another connection holds the store exclusively for longer than the busy
// timeout. A call then waits about that long once, gives the default and
// records the fault; it must not wait on and on.
TEST_F(BrokenStoreTest, StoreHeldExclusivelyElsewhereIsGivenUpAfterTheBusyTimeout) {
  // The store is made by a thread of its own, so that no connection of the
  // library is open when the other one takes it.
  std::thread([this] {
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
  }).join();
  storetest::ExclusiveHolder holder(env_.storePath());

  std::promise<std::string> value;
  std::future<std::string> answer = value.get_future();
  std::thread reader([&] { value.set_value(read(keyword_, "UPDT.1.Status").text); });
  const bool answered = answer.wait_for(std::chrono::seconds(45)) == std::future_status::ready;
  holder.release();  // lets a reader that still waits go on
  reader.join();
  ASSERT_TRUE(answered) << "the read still waited 45 s after the store was taken";
  EXPECT_EQ(answer.get(), "KSN_NOT_FOUND");
  expectOneLogLine(sqlite3_errstr(SQLITE_BUSY));
}

}  // namespace
