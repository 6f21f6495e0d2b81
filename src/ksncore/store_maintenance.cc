// Checking, repairing and backing up the configuration store, each through
// a connection of its own.
//
// The repair reads what it can: a scan from the first value on until the
// damage stops it, one from the last value backwards, and then, for every
// entry name seen (the key up to its first dot) and every number from 1 to
// the highest seen, a search within that entry's own keys, so that entries
// between two damaged pages are found too. A search that fails marks its
// entry lost, as does a scan that stopped inside it. Entries are numbered
// from 1 without gaps, so the highest number seen bounds the search; an
// entry above it that lay wholly in the damage cannot be told from one that
// never existed. The new store is written
// beside the old one and put in its place by renaming, so a repair that
// fails half-way leaves the old store where it was.
//
// Each of them asks store_file.h first what stands at the store's path: a
// device, a FIFO or a folder there is no store, and SQLite is never given
// one. A store reached through a symbolic link is checked, repaired and
// copied in the file the link leads to, and the link stays.
#include "ksncore/store_maintenance.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "host/error_text.h"
#include "host/paths.h"
#include "host/private_files.h"
#include "ksncore/store_connection.h"
#include "ksncore/store_file.h"

namespace ksncore {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxProblems = 100;
constexpr int kLowestProbedNumber = 1;
constexpr int kBackupRetryMs = 20;

// A database handle closed with its owner.
class Database {
 public:
  Database() = default;
  ~Database() { sqlite3_close_v2(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // An SQLite result code; the handle exists afterwards even on failure,
  // so error() can tell why.
  int open(const std::string& path, int flags) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (db_ != nullptr) sqlite3_busy_timeout(db_, storeBusyTimeout());
    return rc;
  }
  sqlite3* get() const { return db_; }
  void close() {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  // The failure of the last call in words, with SQLite's own.
  std::string error(int rc) const {
    if (db_ == nullptr) return describeStoreFailure(rc, 0);
    int code = sqlite3_extended_errcode(db_);
    int systemErrno = ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN)
                          ? sqlite3_system_errno(db_)
                          : 0;
    return describeStoreFailure(code, systemErrno) + " (" + sqlite3_errmsg(db_) + ")";
  }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement finalized with its owner.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK; }
  int prepareCode() const { return rc_; }
  sqlite3_stmt* get() const { return statement_; }
  std::string text(int column) const {
    const unsigned char* value = sqlite3_column_text(statement_, column);
    int bytes = sqlite3_column_bytes(statement_, column);
    return value != nullptr ? std::string(reinterpret_cast<const char*>(value),
                                          static_cast<std::size_t>(bytes))
                            : std::string();
  }
  void bind(int index, const std::string& value) {
    sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::string plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

using RowKey = std::tuple<std::string, std::string, std::string, std::string>;

// The entry a value belongs to: its binding and its key up to the second dot.
RowKey entryOf(const RowKey& row) {
  const std::string& key = std::get<3>(row);
  std::size_t first = key.find('.');
  std::size_t second = first == std::string::npos ? first : key.find('.', first + 1);
  return {std::get<0>(row), std::get<1>(row), std::get<2>(row), key.substr(0, second)};
}

// What could be read of a damaged store.
class Salvage {
 public:
  explicit Salvage(sqlite3* db) : db_(db) {}

  void run() {
    std::optional<RowKey> lastForward, lastBackward;
    const bool whole = scan(kForward, &lastForward);
    if (whole) return;
    somethingUnreadable_ = true;
    scan(kBackward, &lastBackward);
    // The entries the scans stopped in were read in part at most.
    if (lastForward) lost_.insert(entryOf(*lastForward));
    if (lastBackward) lost_.insert(entryOf(*lastBackward));
    probeNumberedEntries();
  }

  const std::map<RowKey, std::string>& rows() const { return rows_; }
  const std::set<RowKey>& lost() const { return lost_; }
  bool somethingUnreadable() const { return somethingUnreadable_; }
  // Nothing at all could be read although the file held something.
  bool blind() const { return somethingUnreadable_ && rows_.empty(); }

 private:
  static constexpr const char* kForward =
      "SELECT scope, component, identifier, key, value FROM config_values"
      " ORDER BY scope, component, identifier, key";
  static constexpr const char* kBackward =
      "SELECT scope, component, identifier, key, value FROM config_values"
      " ORDER BY scope DESC, component DESC, identifier DESC, key DESC";

  // Saves every row of the statement; false when a step failed.
  bool saveRows(Statement& select, std::optional<RowKey>* last) {
    if (!select.prepared()) return false;
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      RowKey key{select.text(0), select.text(1), select.text(2), select.text(3)};
      rows_.emplace(key, select.text(4));
      if (last != nullptr) *last = std::move(key);
    }
    return rc == SQLITE_DONE;
  }

  bool scan(const char* sql, std::optional<RowKey>* last) {
    Statement select(db_, sql);
    return saveRows(select, last);
  }

  // Searches each numbered entry (NAME.1 up to the highest number seen) by
  // its own keys, which reaches pages the scans could not get past.
  void probeNumberedEntries() {
    std::set<RowKey> names;  // binding and NAME
    int highest = 0;
    for (const auto& [row, value] : rows_) {
      const std::string& key = std::get<3>(row);
      std::size_t first = key.find('.');
      std::size_t second = first == std::string::npos ? first : key.find('.', first + 1);
      if (second == std::string::npos || second == first + 1) continue;
      const std::string number = key.substr(first + 1, second - first - 1);
      if (number.size() > 6 || !std::all_of(number.begin(), number.end(), ::isdigit)) continue;
      highest = std::max(highest, std::stoi(number));
      names.insert({std::get<0>(row), std::get<1>(row), std::get<2>(row), key.substr(0, first)});
    }
    Statement select(db_,
                     "SELECT scope, component, identifier, key, value FROM config_values"
                     " WHERE scope = ?1 AND component = ?2 AND identifier = ?3"
                     " AND key >= ?4 AND key < ?5");
    if (!select.prepared()) return;
    for (const RowKey& name : names) {
      for (int number = kLowestProbedNumber; number <= highest; ++number) {
        const std::string prefix = std::get<3>(name) + "." + std::to_string(number);
        select.bind(1, std::get<0>(name));
        select.bind(2, std::get<1>(name));
        select.bind(3, std::get<2>(name));
        select.bind(4, prefix + ".");
        select.bind(5, prefix + "/");  // the character after '.'
        if (!saveRows(select, nullptr))
          lost_.insert({std::get<0>(name), std::get<1>(name), std::get<2>(name), prefix});
        sqlite3_reset(select.get());
      }
    }
  }

  sqlite3* db_;
  std::map<RowKey, std::string> rows_;
  std::set<RowKey> lost_;
  bool somethingUnreadable_ = false;
};

// A name beside the store for its damaged file: config.db.damaged-<UTC time>,
// with a counter when a repair of the same second left one already.
std::string keptName(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string base = path + ".damaged-" + stamp;
  std::string name = base;
  std::error_code ignored;
  for (int n = 2; fs::exists(name, ignored) || fs::exists(name + "-wal", ignored); ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

// Writes the rows to a new store file at `path`; an error text, empty on success.
std::string writeFreshStore(const std::string& path, const std::map<RowKey, std::string>& rows) {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ignored);
  // Made 0600 before SQLite opens it, so that its journal files are too.
  if (int error = host::createPrivateFile(path); error != 0)
    return describeStoreFailure(SQLITE_CANTOPEN, error) + " (" + host::describeError(error) + ")";
  Database db;
  int rc = db.open(path, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) return db.error(rc);
  // Written with a rollback journal, so that the file is whole on its own
  // when it is renamed; it is switched to WAL, as every store is, at the end.
  rc = sqlite3_exec(db.get(), kStoreSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return db.error(rc);
  {
    Statement insert(db.get(), "INSERT INTO config_values VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert.prepared()) return db.error(insert.prepareCode());
    for (const auto& [row, value] : rows) {
      insert.bind(1, std::get<0>(row));
      insert.bind(2, std::get<1>(row));
      insert.bind(3, std::get<2>(row));
      insert.bind(4, std::get<3>(row));
      insert.bind(5, value);
      rc = sqlite3_step(insert.get());
      sqlite3_reset(insert.get());
      if (rc != SQLITE_DONE) return db.error(rc);
    }
  }
  rc = sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return db.error(rc);
  db.close();  // the last connection: the WAL is folded in and removed
  return {};
}

std::string repairSummary(const StoreRepair& result) {
  std::string text = "saved " + plural(result.entriesSaved, "entry", "entries") + " (" +
                     plural(result.valuesSaved, "value", "values") + "), lost " +
                     std::to_string(result.entriesLost.size());
  for (std::size_t i = 0; i < result.entriesLost.size(); ++i)
    text += (i == 0 ? ": " : ", ") + result.entriesLost[i];
  if (result.unknownLoss) text += "; some of the file could not be read at all";
  return text + "; the damaged file is kept as " + result.keptAs;
}

// "<path>: <cause> (<note>)", as the tools show a store failure.
std::string refusedText(const std::string& path, const StoreFile& file) {
  std::string text = path + ": " + file.cause;
  if (!file.note.empty()) text += " (" + file.note + ")";
  return text;
}

}  // namespace

std::string storeFilePath() { return host::configFolder() + "/config.db"; }

StoreCheck checkStore(bool thorough) {
  StoreCheck result;
  result.path = storeFilePath();
  const StoreFile file = locateStoreFile(result.path, StoreFileUse::kOpenExisting);
  if (file.missing) {
    result.error = "there is no store at " + result.path;
    result.summary = result.error;
    return result;
  }
  if (!file.usable()) {
    // Something that is no file holds the store's place: no store, and no
    // check could call it whole.
    result.error = refusedText(result.path, file);
    result.summary = "the store cannot be checked: " + result.error;
    return result;
  }
  Database db;
  int rc = db.open(file.path, SQLITE_OPEN_READONLY);
  Statement check(db.get(), thorough ? "PRAGMA integrity_check(100)" : "PRAGMA quick_check(100)");
  if (rc != SQLITE_OK || !check.prepared()) {
    result.error = db.error(rc != SQLITE_OK ? rc : check.prepareCode());
    result.summary = "the store cannot be checked: " + result.error;
    return result;
  }
  while ((rc = sqlite3_step(check.get())) == SQLITE_ROW) {
    std::string line = check.text(0);
    if (line != "ok" && static_cast<int>(result.problems.size()) < kMaxProblems)
      result.problems.push_back(std::move(line));
  }
  if (rc != SQLITE_DONE) {
    // A check that cannot read the file to its end found damage all the same.
    result.problems.push_back(db.error(rc));
  }
  result.checked = true;
  result.healthy = result.problems.empty();
  result.summary = result.healthy ? "the store is whole"
                                  : "the store is damaged: " +
                                        plural(static_cast<int64_t>(result.problems.size()),
                                               "problem", "problems") +
                                        ", the first: " + result.problems.front();
  return result;
}

StoreRepair repairStore() {
  StoreRepair result;
  result.path = storeFilePath();
  std::error_code ignored;
  const StoreFile file = locateStoreFile(result.path, StoreFileUse::kOpenExisting);
  if (file.missing) {
    result.error = "there is no store at " + result.path;
    result.summary = result.error;
    return result;
  }
  // The file a link leads to is repaired in its place, and the link stays;
  // something that is no file, or a link to one, is put aside unread.
  const std::string store = file.path;
  closeThreadStoreConnection();
  Database damaged;
  std::optional<Salvage> salvage;
  if (file.usable()) {
    int rc = damaged.open(store, SQLITE_OPEN_READWRITE);
    // Exclusive locking takes the file from every other connection for the
    // whole repair, and fails while one is open: a program that still had
    // the old file open would go on writing into it, or on closing remove
    // the new store's journal, which bears the same name.
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(damaged.get(), "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE",
                        nullptr, nullptr, nullptr);
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
      result.error = "the store is in use by another program; close it and repair again";
      result.summary = result.error;
      return result;
    }
    salvage.emplace(damaged.get());
    salvage->run();
  }

  const std::string fresh = store + ".repair";
  std::string error = writeFreshStore(fresh, salvage ? salvage->rows() : std::map<RowKey, std::string>{});
  if (!error.empty()) {
    fs::remove(fresh, ignored);
    result.error = "the new store cannot be written: " + error;
    result.summary = result.error;
    return result;
  }
  damaged.close();

  result.keptAs = keptName(store);
  fs::rename(store, result.keptAs, ignored);
  if (ignored) {
    result.error = "the damaged file cannot be moved aside: " + ignored.message();
    result.keptAs.clear();
    fs::remove(fresh, ignored);
    result.summary = result.error;
    return result;
  }
  // A journal still there could not be played into the damaged file; it
  // goes with it, never to be played into the new one.
  for (const char* suffix : {"-wal", "-journal"})
    if (fs::exists(fs::symlink_status(store + suffix, ignored)))
      fs::rename(store + suffix, result.keptAs + suffix, ignored);
  fs::remove(store + "-shm", ignored);
  std::error_code moved;
  fs::rename(fresh, store, moved);
  if (moved) {
    fs::rename(result.keptAs, store, ignored);  // put the old one back
    result.error = "the new store cannot be put in place: " + moved.message();
    result.keptAs.clear();
    result.summary = result.error;
    return result;
  }
  noteStoreFileReplaced(result.path);

  result.repaired = true;
  if (salvage) {
    result.valuesSaved = static_cast<int64_t>(salvage->rows().size());
    std::set<RowKey> entries;
    for (const auto& [row, value] : salvage->rows()) entries.insert(entryOf(row));
    for (const RowKey& entry : entries)
      if (salvage->lost().count(entry) == 0) ++result.entriesSaved;
    for (const RowKey& entry : salvage->lost()) result.entriesLost.push_back(std::get<3>(entry));
    result.unknownLoss = salvage->blind();
  } else {
    result.unknownLoss = true;  // something that is no file held the store's place
  }
  result.summary = repairSummary(result);
  return result;
}

StoreBackup backupStore(const std::string& file) {
  StoreBackup result;
  result.path = storeFilePath();
  result.file = file;
  std::error_code ignored;
  const StoreFile store = locateStoreFile(result.path, StoreFileUse::kOpenExisting);
  if (store.missing) {
    result.error = "there is no store at " + result.path;
    return result;
  }
  if (!store.usable()) {
    result.error = refusedText(result.path, store);
    return result;
  }
  if (file.empty() || fs::equivalent(file, store.path, ignored)) {
    result.error = "the copy needs a file other than the store itself";
    return result;
  }
  Database source;
  int rc = source.open(store.path, SQLITE_OPEN_READONLY);
  if (rc != SQLITE_OK) {
    result.error = source.error(rc);
    return result;
  }
  // The copy is made under a name of its own and renamed when whole, so
  // `file` never holds half a store.
  const std::string partial = file + ".partial";
  fs::remove(partial, ignored);
  Database copy;
  rc = copy.open(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    result.error = "the copy cannot be written: " + copy.error(rc);
    return result;
  }
  host::makePrivateFile(partial);
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  if (backup == nullptr) {
    result.error = "the copy cannot be written: " + copy.error(sqlite3_errcode(copy.get()));
    copy.close();
    fs::remove(partial, ignored);
    return result;
  }
  // All pages in one step, under one read snapshot, so the copy is
  // consistent; in WAL mode writers go on meanwhile. A writer that holds
  // the file while the step begins is waited for up to the busy timeout.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(storeBusyTimeout());
  do {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) break;
    sqlite3_sleep(kBackupRetryMs);
  } while (std::chrono::steady_clock::now() < deadline);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    const bool sourceFailed = sqlite3_errcode(source.get()) != SQLITE_OK;
    result.error = sourceFailed ? "the store cannot be read: " + source.error(rc)
                                : "the copy cannot be written: " + copy.error(rc);
    copy.close();
    fs::remove(partial, ignored);
    return result;
  }
  copy.close();
  std::error_code moved;
  fs::rename(partial, file, moved);
  if (moved) {
    result.error = "the copy cannot be put in place: " + moved.message();
    fs::remove(partial, ignored);
    return result;
  }
  result.written = true;
  return result;
}

}  // namespace ksncore
