// Test helpers for the C interface's unit tests: a fixture with a private
// user, a raw dump of the store file, a snapshot of the entry table, the
// trace records, and short ways to seed and read entries by number.
//
// The dump goes through its own read-only SQLite connection, past the
// library, so a test sees what really is in the file.
#ifndef KSNUP_API_API_TEST_SUPPORT_H_
#define KSNUP_API_API_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ksnup/api/entry_table.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace ksnup::test {

// Every row of every table of the store file, as sorted tab-joined lines,
// prefixed by the table's name. Empty when the file does not exist yet.
inline std::vector<std::string> dumpStore(const std::string& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  std::vector<std::string> tables;
  sqlite3_stmt* list = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &list,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(list) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  }
  sqlite3_finalize(list);
  for (const std::string& table : tables) {
    sqlite3_stmt* select = nullptr;
    std::string sql = "SELECT * FROM \"" + table + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr) != SQLITE_OK) {
      rows.push_back(table + "\t<unreadable>");
      continue;
    }
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::string row = table;
      for (int c = 0; c < sqlite3_column_count(select); ++c) {
        const unsigned char* value = sqlite3_column_text(select, c);
        row += '\t';
        row += value ? reinterpret_cast<const char*>(value) : "<null>";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The objects in every slot of the entry table.
inline std::vector<PiUpEntry*> entryTableSnapshot() {
  std::vector<PiUpEntry*> slots;
  const uint32_t count = entryTable().slotCount();
  for (uint32_t handle = 0; handle < count; ++handle)
    slots.push_back(entryTable().getObject(handle).get());
  return slots;
}

// The entry number behind a handle, or 0 for a handle that names nothing.
inline int32_t entryNumberOf(uint32_t handle) {
  std::shared_ptr<OpenEntry> entry = entryTable().getObject(handle);
  return entry ? entry->getEntryNumber() : 0;
}

struct TraceRecord {
  std::string kind;  // "entry" or "exit"
  int function = -1;
  std::string text;    // exit only
  std::string length;  // exit only
  bool operator==(const TraceRecord&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const TraceRecord& r) {
  return out << r.kind << ' ' << r.function
             << (r.kind == "exit" ? " " + r.text + " " + r.length : "");
}

// The records of a trace file: time, pid, thread, product, component, kind,
// function number, and for an exit the text and its length.
inline std::vector<TraceRecord> readTrace(const std::string& path) {
  std::vector<TraceRecord> records;
  for (const std::string& line : ksntest::readLines(path)) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() < 7) continue;
    TraceRecord record{fields[5], std::stoi(fields[6]), "", ""};
    if (fields.size() >= 9) {
      record.text = fields[7];
      record.length = fields[8];
    }
    records.push_back(record);
  }
  return records;
}

inline TraceRecord entryRecord(int function) { return {"entry", function, "", ""}; }
inline TraceRecord exitRecord(int function, const std::string& code) {
  return {"exit", function, code, std::to_string(code.size() + 1)};
}

using TextGetter = uint32_t (*)(uint32_t, char*, uint32_t, uint32_t*);
using TextSetter = uint32_t (*)(uint32_t, const char*);

// A fresh user per test; every handle a test opened through the fixture is
// closed afterwards, because the entry table outlives the test.
class ApiTest : public ::testing::Test {
 protected:
  ~ApiTest() override {
    unsetenv("KSN_TRACE");
    for (uint32_t handle : opened_) ksnUP_FreeEntryHandle(handle);
  }

  uint32_t remember(uint32_t handle) {
    opened_.insert(handle);
    return handle;
  }

  // Creates an entry; 0 (and a test failure) when that fails.
  uint32_t create(const char* description, const char* source, const char* target) {
    uint32_t handle = 0;
    uint32_t code = ksnUP_CreateUpdateEntry(description, source, target, &handle);
    EXPECT_EQ(code, UPRC_OK) << "creating " << description;
    return code == UPRC_OK ? remember(handle) : 0;
  }

  // Opens the position-th entry in use; 0 when that fails.
  uint32_t openAt(uint32_t position) {
    uint32_t handle = 0;
    return ksnUP_GetEntryHandle(position, &handle) == UPRC_OK ? remember(handle) : 0;
  }

  // Writes a status (null: nothing) for each number from 1 on, past the C interface.
  static void seedStatuses(const std::vector<const char*>& statuses) {
    PiUpKeyword store(1);
    for (std::size_t i = 0; i < statuses.size(); ++i)
      if (statuses[i] != nullptr)
        store.writeStatus(ConfigString(statuses[i]), static_cast<int32_t>(i + 1));
  }

  static void seedEntry(int32_t number, const char* status, const char* source,
                        const char* target) {
    PiUpKeyword store(1);
    store.writeStatus(ConfigString(status), number);
    store.writeSource(ConfigString(source), number);
    store.writeTarget(ConfigString(target), number);
  }

  // A getter's whole value, read with a buffer that is large enough.
  static std::string text(TextGetter getter, uint32_t handle) {
    char buffer[1024];
    uint32_t required = 0;
    uint32_t code = getter(handle, buffer, sizeof buffer, &required);
    return code == UPRC_OK ? std::string(buffer) : "<code " + std::to_string(code) + ">";
  }

  // The package files of an entry number, read past the C interface.
  static std::vector<std::string> packageFiles(int32_t number) {
    PiUpKeyword store(1);
    std::vector<std::string> names;
    for (int32_t position = 1; position <= 99; ++position) {
      ConfigString name = store.readPackageFile(position, number);
      if (name == notFoundText) break;
      names.push_back(name.text);
    }
    return names;
  }

  std::vector<std::string> dump() const { return dumpStore(env_.storePath()); }
  std::string tracePath() const { return env_.root() + "/trace.log"; }
  void traceOn() const { setenv("KSN_TRACE", tracePath().c_str(), 1); }

  ksntest::TestEnvironment env_;
  std::set<uint32_t> opened_;
};

}  // namespace ksnup::test

#endif  // KSNUP_API_API_TEST_SUPPORT_H_
