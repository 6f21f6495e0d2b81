// What stands at the store's path decides whether SQLite is given it: a
// device, a FIFO, a socket, a folder or a link to nothing is refused with
// its cause, before anything is made beside it, and a real store put back
// afterwards holds all its values, also when an older version left a hot
// journal beside the device. A store reached through a symbolic link works
// in the file the link leads to, its journal files beside that file and
// private. Check, repair and backup tell the same cause.
#include "ksncore/store_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ksncore/configuration.h"
#include "ksncore/store_connection.h"
#include "ksncore/store_maintenance.h"
#include "store_fault_support.h"
#include "store_test_support.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using storetest::DirectStore;
using storetest::inOwnThread;

constexpr const char* kStoreFiles[] = {"", "-wal", "-shm", "-journal"};

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored))
    names.insert(entry.path().filename().string());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void makeCharacterDevice(const std::string& path) {
  // The numbers of /dev/null: reads give nothing, writes vanish.
  ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0)
      << path << ": " << std::strerror(errno);
}

void makeSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  close(fd);
}

// What happened to one round of work on the store, done on a thread of its
// own so that no connection of the library outlives it.
struct StoreUse {
  bool failed = false;
  ksncore::StoreFailure failure;
};

class StoreFileTest : public ::testing::Test {
 protected:
  std::string folder() const { return env_.configFolder(); }
  std::string store() const { return env_.storePath(); }

  // Writes `count` values and returns them.
  std::map<std::string, std::string> seed(int count) {
    std::map<std::string, std::string> written;
    for (int n = 1; n <= count; ++n)
      written["UPDT." + std::to_string(n) + ".Description"] = "entry " + std::to_string(n);
    const StoreUse use = write(written);
    EXPECT_FALSE(use.failed) << use.failure.cause;
    return written;
  }

  StoreUse write(const std::map<std::string, std::string>& values) {
    StoreUse use;
    inOwnThread([&] {
      StoreTransaction transaction(StoreTransaction::kWrite);
      for (const auto& [key, value] : values)
        keyword_.setAttributeValue(ConfigString(key), ConfigString(value));
      transaction.commit();
      use.failed = transaction.failed();
      use.failure = ksncore::lastStoreFailure();
    });
    return use;
  }

  // The values of `keys` as the library reads them now; missing ones are absent.
  std::map<std::string, std::string> readBack(const std::map<std::string, std::string>& keys) {
    std::map<std::string, std::string> values;
    inOwnThread([&] {
      StoreTransaction transaction(StoreTransaction::kRead);
      for (const auto& [key, unused] : keys) {
        const ConfigString value = storetest::read(keyword_, key.c_str());
        if (value.text != storetest::kNotFound.text) values[key] = value.text;
      }
    });
    return values;
  }

  // Moves the store and its journal files between the configuration folder
  // and `elsewhere`.
  void moveStore(const std::string& from, const std::string& to) {
    for (const char* suffix : kStoreFiles) {
      const std::string source = from + "/config.db" + suffix;
      if (fs::exists(fs::symlink_status(source))) fs::rename(source, to + "/config.db" + suffix);
    }
  }

  ksntest::TestEnvironment env_;
  PiBbIdentifierBasedKeyWord keyword_ = storetest::updateKeyword();
};

// Each kind of thing at the store's path: the call reports the store
// unavailable with the cause, nothing appears beside it (SQLite never saw
// it), the check calls it no store, and the real store put back holds every
// value written before.
TEST_F(StoreFileTest, SomethingThatIsNoFileIsRefusedAndLeavesTheRealStoreWhole) {
  const std::string outside = env_.root() + "/outside";
  const std::string stash = env_.root() + "/stash";
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string cause;
  } cases[] = {
      {"character device", makeCharacterDevice, "is a character device, not a file"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "is a FIFO (named pipe), not a file"},
      {"socket", makeSocket, "is a socket, not a file"},
      {"folder", [](const std::string& p) { fs::create_directory(p); },
       "a folder stands where the file belongs"},
      {"link to a character device",
       [&](const std::string& p) {
         makeCharacterDevice(outside + "/null");
         fs::create_symlink(outside + "/null", p);
       },
       "links to " + outside + "/null, which is a character device, not a file"},
      {"link to nothing",
       [&](const std::string& p) { fs::create_symlink(outside + "/missing.db", p); },
       "is a symbolic link to a file that does not exist"},
      {"FIFO as the journal of a copy of the store",
       [&](const std::string& p) {
         fs::copy_file(stash + "/config.db", p);
         ASSERT_EQ(mkfifo((p + "-wal").c_str(), 0600), 0);
       },
       "the file " + store() + "-wal beside it is a FIFO (named pipe), not a file"},
  };
  const std::map<std::string, std::string> written = seed(93);
  fs::create_directories(stash);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(outside);
    moveStore(folder(), stash);
    c.make(store());
    const std::set<std::string> before = namesIn(folder());
    const std::set<std::string> beforeOutside = namesIn(outside);

    const StoreUse use = write({{"UPDT.1.Description", "changed"}});
    EXPECT_TRUE(use.failed);
    EXPECT_EQ(use.failure.file, store());
    EXPECT_EQ(use.failure.cause, c.cause);
    const ksncore::StoreCheck check = ksncore::checkStore(false);
    EXPECT_FALSE(check.checked);
    EXPECT_FALSE(check.healthy);
    EXPECT_EQ(check.error, store() + ": " + c.cause);
    const ksncore::StoreBackup backup = ksncore::backupStore(env_.root() + "/copy.db");
    EXPECT_FALSE(backup.written);
    EXPECT_EQ(backup.error, store() + ": " + c.cause);
    EXPECT_EQ(namesIn(folder()), before);
    EXPECT_EQ(namesIn(outside), beforeOutside);
    EXPECT_FALSE(fs::exists(env_.root() + "/copy.db"));

    for (const char* suffix : kStoreFiles) fs::remove(store() + suffix);
    ksntest::removeTree(outside);
    moveStore(stash, folder());
    EXPECT_EQ(readBack(written), written);
    EXPECT_EQ(ksncore::checkStore(false).summary, "the store is whole");
  }
}

// An older version gave SQLite the device; the failed setup left a hot
// journal beside it, which SQLite would play into the real store once that
// is back, emptying it. The first refused open moves that journal aside.
TEST_F(StoreFileTest, AJournalLeftBesideADeviceIsNeverPlayedIntoTheStorePutBack) {
  const std::map<std::string, std::string> written = seed(93);
  const std::string stash = env_.root() + "/stash";
  fs::create_directories(stash);
  moveStore(folder(), stash);
  makeCharacterDevice(store());
  sqlite3* db = nullptr;
  sqlite3_open_v2(store().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE config_values (key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(fs::is_regular_file(store() + "-journal")) << "the device left no journal";
  const std::string journal = ksntest::readFile(store() + "-journal");

  const StoreUse use = write({{"UPDT.1.Description", "changed"}});
  EXPECT_TRUE(use.failed);
  EXPECT_EQ(use.failure.cause, "is a character device, not a file");
  EXPECT_FALSE(fs::exists(store() + "-journal"));
  EXPECT_EQ(ksntest::readFile(store() + "-journal.orphaned"), journal);
  const std::vector<std::string> lines = storetest::storeLogLines(env_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("moved to " + store() + "-journal.orphaned"), std::string::npos)
      << lines[0];

  fs::remove(store());
  moveStore(stash, folder());
  EXPECT_EQ(readBack(written), written);
}

// The link stays; the store, its journal files and what is written live in
// the file it leads to, all private although that file was made 0644.
TEST_F(StoreFileTest, AStoreReachedThroughALinkLivesInTheFileTheLinkLeadsTo) {
  const std::string elsewhere = env_.root() + "/elsewhere";
  const std::string real = elsewhere + "/real.db";
  fs::create_directories(elsewhere);
  fs::create_directories(folder());
  ksntest::writeFile(real, "");
  ASSERT_EQ(chmod(real.c_str(), 0644), 0);
  fs::create_symlink(real, store());

  const std::map<std::string, std::string> values = {{"UPDT.1.Description", "through a link"},
                                                     {"UPDT.1.Source", "C:\\src"}};
  inOwnThread([&] {  // the connection stays open, so its journal files exist
    for (const auto& [key, value] : values)
      EXPECT_EQ(keyword_.setAttributeValue(ConfigString(key), ConfigString(value)), 1);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(real + suffix), 0600u) << suffix;
    EXPECT_EQ(namesIn(folder()), std::set<std::string>{"config.db"});
  });
  EXPECT_TRUE(fs::is_symlink(store()));
  DirectStore direct(real);
  for (const auto& [key, value] : values) EXPECT_EQ(direct.value(key), value) << key;
  EXPECT_EQ(readBack(values), values);
}

// A store whose files were left open to others (copied with a wide umask,
// or made by an older version) is private again before SQLite writes to
// it: the database and every journal file beside it.
TEST_F(StoreFileTest, AnExistingStoreAndItsJournalFilesAreMadePrivate) {
  const std::map<std::string, std::string> written = seed(5);
  for (const char* suffix : kStoreFiles) {
    // Empty journal files are as good as none: no journal is hot, no WAL holds frames.
    if (!fs::exists(store() + suffix)) ksntest::writeFile(store() + suffix, "");
    ASSERT_EQ(chmod((store() + suffix).c_str(), 0644), 0);
  }
  inOwnThread([&] {
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.9.Description", "new"), 1);
    for (const char* suffix : kStoreFiles) {
      if (fs::exists(store() + suffix)) {
        EXPECT_EQ(modeOf(store() + suffix), 0600u) << suffix;
      }
    }
  });
  EXPECT_EQ(readBack(written), written);
}

// Writes that fail while a new store is set up leave no journal that a
// later open would play; once they work, the same store is used.
TEST_F(StoreFileTest, ASetupThatFailsLeavesNoJournal) {
  for (int error : {EIO, ENOSPC, 0 /* short writes */}) {
    SCOPED_TRACE(error);
    ksntest::TestEnvironment env;
    {
      storetest::FailingWrites failing(error);
      EXPECT_TRUE(write({{"UPDT.1.Description", "lost"}}).failed);
    }
    EXPECT_FALSE(fs::exists(env.storePath() + "-journal"));
    EXPECT_EQ(modeOf(env.storePath()), 0600u);
    const std::map<std::string, std::string> values = {{"UPDT.1.Description", "kept"}};
    EXPECT_FALSE(write(values).failed);
    EXPECT_EQ(readBack(values), values);
  }
}

// A repair puts a device aside unread with the journal beside it, and
// repairs a linked store in the file the link leads to, keeping the link.
TEST_F(StoreFileTest, RepairPutsADeviceAsideAndRepairsALinkedStoreWhereItLeads) {
  const std::string elsewhere = env_.root() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(folder());
  const struct {
    const char* name;
    std::function<void()> make;
    std::string keptBeside;  // the repaired file
    bool journalKept;
  } cases[] = {
      {"device with a journal",
       [&] {
         makeCharacterDevice(store());
         ksntest::writeFile(store() + "-journal", "left by an older version");
       },
       store(), true},
      {"link to a damaged store",
       [&] {
         ksntest::writeFile(elsewhere + "/real.db", "");
         fs::create_symlink(elsewhere + "/real.db", store());
         seed(40);
         storetest::damagePage(elsewhere + "/real.db", 3);
       },
       elsewhere + "/real.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const ksncore::StoreRepair repair = ksncore::repairStore();
    ASSERT_TRUE(repair.repaired) << repair.error;
    EXPECT_EQ(repair.keptAs.rfind(c.keptBeside + ".damaged-", 0), 0u) << repair.keptAs;
    EXPECT_FALSE(fs::exists(c.keptBeside + "-journal"));
    EXPECT_EQ(fs::exists(repair.keptAs + "-journal"), c.journalKept);
    EXPECT_TRUE(fs::is_regular_file(c.keptBeside));
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(store())), c.keptBeside != store());
    EXPECT_EQ(modeOf(c.keptBeside), 0600u);
    const std::map<std::string, std::string> values = {{"UPDT.1.Description", "after the repair"}};
    EXPECT_FALSE(write(values).failed);
    EXPECT_EQ(DirectStore(c.keptBeside).value("UPDT.1.Description"), "after the repair");
    for (const std::string& name : namesIn(folder())) fs::remove_all(folder() + "/" + name);
    for (const std::string& name : namesIn(elsewhere)) fs::remove_all(elsewhere + "/" + name);
  }
}

}  // namespace
