// What a store read or write through PiUpKeyword costs beside the bare
// SQLite statement that does the same work: a text read, a flag write and
// loadAll (eleven reads). Both sides run on the same store file in the same
// run; the bare side has its own connection with its statements prepared
// once, set up as the store sets up its own (WAL, synchronous FULL).
//
// Run: build/bin/keyword_bench. The ratio keyword / bare per pair is the
// overhead of key building, the binding and the store's way in.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

constexpr int32_t kEntry = 12;

// One private store for the whole run, filled like a live entry.
class BenchStore {
 public:
  static BenchStore& get() {
    static BenchStore* store = new BenchStore;  // outlives the benchmarks
    return *store;
  }

  PiUpKeyword& keyword() { return keyword_; }
  sqlite3* db() const { return db_; }
  sqlite3_stmt* select() const { return select_; }
  sqlite3_stmt* upsert() const { return upsert_; }

 private:
  BenchStore() : keyword_(1) {
    keyword_.setStatus(inUseText);
    keyword_.setDescription(ConfigString("Product files of the workstation"));
    keyword_.setSource(ConfigString("\\\\server\\share\\product\\files"));
    keyword_.setTarget(ConfigString("C:\\Program Files\\Product"));
    keyword_.setTime(ConfigString("1700000000"));
    keyword_.setCallbackDLL(ConfigString("callback.dll"));
    keyword_.setFileDriven(1);
    keyword_.saveAll(kEntry);

    if (sqlite3_open_v2(env_.storePath().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("cannot open " + env_.storePath());
    }
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    prepare("SELECT value FROM config_values"
            " WHERE scope = ?1 AND component = ?2 AND identifier = ?3 AND key = ?4",
            &select_);
    prepare("INSERT OR REPLACE INTO config_values (scope, component, identifier, key, value)"
            " VALUES (?1, ?2, ?3, ?4, ?5)",
            &upsert_);
  }

  void prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }

  ksntest::TestEnvironment env_;
  PiUpKeyword keyword_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
};

void bindBinding(sqlite3_stmt* statement, const std::string& key) {
  sqlite3_bind_text(statement, 1, ">>CURUSER", -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 2, "Update", -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 3, "Update entries", -1, SQLITE_STATIC);
  sqlite3_bind_text(statement, 4, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
}

// The bare read: bind, one step, the text copied out, reset.
std::string bareRead(sqlite3_stmt* select, const std::string& key) {
  bindBinding(select, key);
  std::string value = "KSN_NOT_FOUND";
  if (sqlite3_step(select) == SQLITE_ROW) {
    value.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                 static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
  }
  sqlite3_reset(select);
  return value;
}

void KeywordReadText(benchmark::State& state) {
  PiUpKeyword& keyword = BenchStore::get().keyword();
  for (auto _ : state) benchmark::DoNotOptimize(keyword.readDescription(kEntry));
}
BENCHMARK(KeywordReadText);

void BareReadText(benchmark::State& state) {
  sqlite3_stmt* select = BenchStore::get().select();
  const std::string key = "UPDT." + std::to_string(kEntry) + ".Description";
  for (auto _ : state) benchmark::DoNotOptimize(bareRead(select, key));
}
BENCHMARK(BareReadText);

void KeywordWriteFlag(benchmark::State& state) {
  PiUpKeyword& keyword = BenchStore::get().keyword();
  int32_t flag = 0;
  for (auto _ : state) keyword.writeOnePass(flag ^= 1, kEntry);
}
BENCHMARK(KeywordWriteFlag);

void BareWriteFlag(benchmark::State& state) {
  sqlite3_stmt* upsert = BenchStore::get().upsert();
  const std::string key = "UPDT." + std::to_string(kEntry) + ".OnePass";
  int flag = 0;
  for (auto _ : state) {
    bindBinding(upsert, key);
    sqlite3_bind_text(upsert, 5, (flag ^= 1) ? "1" : "0", 1, SQLITE_STATIC);
    if (sqlite3_step(upsert) != SQLITE_DONE) state.SkipWithError("write failed");
    sqlite3_reset(upsert);
  }
}
BENCHMARK(BareWriteFlag);

void KeywordLoadAll(benchmark::State& state) {
  PiUpKeyword& keyword = BenchStore::get().keyword();
  for (auto _ : state) benchmark::DoNotOptimize(keyword.loadAll(kEntry));
}
BENCHMARK(KeywordLoadAll);

// The same eleven reads, with the flag texts turned into integers by the
// same rules, into locals of the loop.
void BareLoadAll(benchmark::State& state) {
  sqlite3_stmt* select = BenchStore::get().select();
  const char* names[] = {"Status",       "Target",    "Source",     "Description",
                         "Time",         "OnePass",   "SubDirectory", "PkgDriven",
                         "FileDriven",   "CallbackDLL", "Backlevel"};
  std::string keys[11];
  for (int i = 0; i < 11; ++i) keys[i] = "UPDT." + std::to_string(kEntry) + "." + names[i];
  std::string texts[6];
  int32_t flags[5];
  for (auto _ : state) {
    for (int i = 0, t = 0, f = 0; i < 11; ++i) {
      std::string value = bareRead(select, keys[i]);
      if (i >= 5 && i <= 8) {
        flags[f++] = value == "0" ? 0 : 1;
      } else if (i == 10) {
        flags[f++] = value == "1" ? 1 : 0;
      } else {
        texts[t++] = std::move(value);
      }
    }
    benchmark::DoNotOptimize(texts);
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(BareLoadAll);

}  // namespace

BENCHMARK_MAIN();
