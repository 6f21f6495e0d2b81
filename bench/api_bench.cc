// The C interface's entry and property functions against their floor, with
// the store's cache on and off.
//
// The store holds 98 entries in use, each with 20 package files. Each call
// is measured three times in one run: with the cache on (cache/), with
// KSN_STORE_CACHE=0 (nocache/), and as its floor (floor/): the same SQLite
// statements (the same texts, the same keys and values, in the same order
// and the same kind of transaction) run raw on a connection of the
// benchmark's own, with the keys built beforehand. What a call without the
// cache costs beyond its floor is the library's own work: the frame, the
// handle table, key building and the strings; with the cache, reads that
// find their values kept cost no SQLite work at all.
//
// The setters run twice: writing the value the store holds already
// (unchanged), which writes nothing, and alternating between two values
// (new), which writes each time.
//
// Every setter is measured; the floors sync as the store does (WAL and
// synchronous=FULL, so each commit is durable). A walk of every position
// runs warm against 99 reads in one transaction, and right after a change
// by another program against the statements its openings read. Eight
// processes changing the store at once report the slowest call's time,
// with the writers' queue and with SQLite's own waiting alone.
//
// After the runs a table gives each call's times and their ratios to the
// floor, and one the unchanged setters' times over the new ones'. On a busy
// machine, --benchmark_repetitions=5 --benchmark_enable_random_interleaving
// spreads the noise over calls and floors alike (the tables take medians).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "support/test_env.h"

namespace {

// The statements of the store (src/ksncore/store_connection.cc).
constexpr const char* kSelect =
    "SELECT value FROM config_values"
    " WHERE scope = ?1 AND component = ?2 AND identifier = ?3 AND key = ?4";
constexpr const char* kUpsert =
    "INSERT INTO config_values (scope, component, identifier, key, value)"
    " VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT (scope, component, identifier, key) DO UPDATE SET value = excluded.value"
    " WHERE value IS NOT excluded.value";
constexpr const char* kScope = ">>CURUSER";
constexpr const char* kComponent = "Update";
constexpr const char* kIdentifier = "Update entries";

constexpr int kEntries = 98;
constexpr int kPackages = 20;

std::string key(int entry, const char* attribute) {
  return "UPDT." + std::to_string(entry) + "." + attribute;
}
std::string packageKey(int entry, int position) {
  return "UPDT." + std::to_string(entry) + ".Package." + std::to_string(position) + ".";
}

// One statement of a floor: a read, a write of a given value, a write of
// the value that the last read (the package list's shift) or the first read
// of the run gave, or a write of the value and of another text in turns. A
// check is a read whose value no write takes up.
struct Op {
  enum Kind { kRead, kCheck, kWrite, kWriteLastRead, kWriteFirstRead, kWriteInTurns } kind;
  std::string key;
  std::string value;
  std::string other = {};  // kWriteInTurns: the text of every second run
};
struct Transaction {
  bool write;
  std::vector<Op> ops;
};
using Floor = std::vector<Transaction>;

Op read(std::string k) { return {Op::kRead, std::move(k), {}}; }
Op write(std::string k, std::string v) { return {Op::kWrite, std::move(k), std::move(v)}; }
// The read of the entry's identity with which every call on a handle begins.
Op identityCheck(int entry) { return {Op::kCheck, key(entry, "Identity"), {}}; }

class RawStore {
 public:
  explicit RawStore(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v3(db_, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &select_, nullptr);
    sqlite3_prepare_v3(db_, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &upsert_, nullptr);
    sqlite3_prepare_v3(db_, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &begin_, nullptr);
    sqlite3_prepare_v3(db_, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &beginWrite_,
                       nullptr);
    sqlite3_prepare_v3(db_, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit_, nullptr);
  }
  ~RawStore() {
    for (sqlite3_stmt* s : {select_, upsert_, begin_, beginWrite_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Writes a key that no call reads, as its own transaction.
  void touch() {
    turn_ = !turn_;
    const std::string k = "UPDT.bench.Other";
    bindKey(upsert_, k);
    sqlite3_bind_text(upsert_, 5, turn_ ? "a" : "b", 1, SQLITE_STATIC);
    step(upsert_);
  }

  void run(const Floor& floor) {
    turn_ = !turn_;
    bool first = true;
    for (const Transaction& t : floor) {
      step(t.write ? beginWrite_ : begin_);
      for (const Op& op : t.ops) {
        if (op.kind == Op::kCheck) {
          bindKey(select_, op.key);
          step(select_);
        } else if (op.kind == Op::kRead) {
          bindKey(select_, op.key);
          if (sqlite3_step(select_) == SQLITE_ROW) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select_, 0));
            lastRead_.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
          } else {
            lastRead_ = "KSN_NOT_FOUND";
          }
          sqlite3_reset(select_);
          if (first) firstRead_ = lastRead_;
          first = false;
        } else {
          bindKey(upsert_, op.key);
          const std::string& value = op.kind == Op::kWrite           ? op.value
                                     : op.kind == Op::kWriteLastRead ? lastRead_
                                     : op.kind == Op::kWriteInTurns  ? (turn_ ? op.value : op.other)
                                                                     : firstRead_;
          sqlite3_bind_text(upsert_, 5, value.data(), static_cast<int>(value.size()),
                            SQLITE_STATIC);
          sqlite3_step(upsert_);
          sqlite3_reset(upsert_);
        }
      }
      step(commit_);
    }
  }

 private:
  static void step(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  static void bindKey(sqlite3_stmt* s, const std::string& k) {
    sqlite3_bind_text(s, 1, kScope, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, kComponent, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, kIdentifier, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
  }

  bool turn_ = false;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *select_ = nullptr, *upsert_ = nullptr, *begin_ = nullptr, *beginWrite_ = nullptr,
               *commit_ = nullptr;
  std::string lastRead_;
  std::string firstRead_;
};

// The statements of resetEntry on `entry` whose package list is empty.
void appendReset(std::vector<Op>& ops, int entry) {
  const char* texts[][2] = {
      {"Status", "KSN_AVAILABLE"},   {"Target", ""},    {"Source", ""},        {"Description", ""},
      {"Time", "KSN_NEVER_UPDATED"}, {"OnePass", "0"},  {"SubDirectory", "0"}, {"PkgDriven", "0"},
      {"FileDriven", "1"},           {"Backlevel", "0"}};
  for (auto& [attribute, value] : texts) ops.push_back(write(key(entry, attribute), value));
  ops.push_back(read(packageKey(entry, 1)));
  ops.push_back(write(key(entry, "CallbackDLL"), ""));
}

// loadAll's eleven reads.
void appendLoadAll(std::vector<Op>& ops, int entry) {
  for (const char* attribute :
       {"Status", "Target", "Source", "Description", "Time", "OnePass", "SubDirectory", "PkgDriven",
        "FileDriven", "CallbackDLL", "Backlevel"})
    ops.push_back(read(key(entry, attribute)));
}

std::string sourceOf(int entry) { return "S:\\updates\\source-" + std::to_string(entry); }
std::string targetOf(int entry) { return "C:\\Kestrin\\target-" + std::to_string(entry); }

std::string storePath;                 // the run's private store
uint32_t lastHandle = 0;               // the open handle of entry 98
std::deque<std::string> lastPackages;  // entry 98's package list, as it stands

struct Case {
  std::string name;
  std::function<void()> api;
  Floor floor;
  // Runs untimed after a floor's runs, to keep the call's own account of
  // what the floor changed.
  std::function<void(int64_t iterations)> afterFloor = {};
  // Runs untimed before each run of the call and of its floor alike.
  std::function<void()> before = {};
};

// A change of the store by another program (a key no call reads), so that
// no value a connection kept is valid any more.
void touchStore();

std::vector<Case> makeCases() {
  std::vector<Case> cases;
  const int n = kEntries;

  struct TextProperty {
    const char* name;
    const char* attribute;
    uint32_t (*get)(uint32_t, char*, uint32_t, uint32_t*);
    uint32_t (*set)(uint32_t, const char*);
  };
  const TextProperty properties[] = {
      {"Description", "Description", ksnUP_GetDescription, ksnUP_SetDescription},
      {"SourcePath", "Source", ksnUP_GetSourcePath, ksnUP_SetSourcePath},
      {"TargetPath", "Target", ksnUP_GetTargetPath, ksnUP_SetTargetPath},
      {"CallbackDLL", "CallbackDLL", ksnUP_GetCallbackDLL, ksnUP_SetCallbackDLL},
  };
  for (const TextProperty& p : properties) {
    cases.push_back({std::string("Get") + p.name,
                     [get = p.get] {
                       char buffer[300];
                       uint32_t required = 0;
                       benchmark::DoNotOptimize(get(lastHandle, buffer, sizeof buffer, &required));
                     },
                     {{false, {identityCheck(n), read(key(n, p.attribute))}}}});
  }
  for (const TextProperty& p : properties) {
    // Sources and targets stay as they were, so the search keeps its match.
    const std::string value = std::string(p.attribute) == "Source"   ? sourceOf(n)
                              : std::string(p.attribute) == "Target" ? targetOf(n)
                                                                     : "a value of some length";
    cases.push_back(
        {std::string("Set") + p.name + "(unchanged)",
         [set = p.set, value] { benchmark::DoNotOptimize(set(lastHandle, value.c_str())); },
         {{true, {identityCheck(n), write(key(n, p.attribute), value)}}}});
  }
  for (const TextProperty& p : properties) {
    if (std::string(p.attribute) == "Source" || std::string(p.attribute) == "Target") continue;
    const std::string value = "a value of some length", other = "another value, as long";
    cases.push_back({std::string("Set") + p.name + "(new)",
                     [set = p.set, value, other, turn = false]() mutable {
                       turn = !turn;
                       benchmark::DoNotOptimize(set(lastHandle, (turn ? other : value).c_str()));
                     },
                     {{true, {identityCheck(n), {Op::kWriteInTurns, key(n, p.attribute), other, value}}}}});
  }

  cases.push_back(
      {"GetEntryAttributes",
       [] {
         uint32_t word = 0;
         benchmark::DoNotOptimize(ksnUP_GetEntryAttributes(lastHandle, &word));
       },
       {{false,
         {identityCheck(n), read(key(n, "OnePass")), read(key(n, "FileDriven")), read(key(n, "PkgDriven")),
          read(key(n, "SubDirectory")), read(key(n, "Backlevel"))}}}});
  cases.push_back({"SetEntryAttributes(unchanged)",
                   [] { benchmark::DoNotOptimize(ksnUP_SetEntryAttributes(lastHandle, 0x1D)); },
                   {{true,
                     {identityCheck(n), write(key(n, "SubDirectory"), "1"), write(key(n, "FileDriven"), "1"),
                      write(key(n, "PkgDriven"), "1"), write(key(n, "OnePass"), "1"),
                      write(key(n, "Backlevel"), "0")}}}});
  {
    // 0x1D and 0x100 in turns: every flag changes on every call.
    auto inTurns = [&](const char* flag, const char* first, const char* second) {
      return Op{Op::kWriteInTurns, key(n, flag), first, second};
    };
    cases.push_back({"SetEntryAttributes(new)",
                     [turn = false]() mutable {
                       turn = !turn;
                       benchmark::DoNotOptimize(
                           ksnUP_SetEntryAttributes(lastHandle, turn ? 0x100 : 0x1D));
                     },
                     {{true,
                       {inTurns("SubDirectory", "0", "1"), inTurns("FileDriven", "0", "1"),
                        inTurns("PkgDriven", "0", "1"), inTurns("OnePass", "0", "1"),
                        inTurns("Backlevel", "1", "0")}}}});
  }

  {
    Transaction create{true, {}};
    for (int e = 1; e <= 99; ++e) create.ops.push_back(read(key(e, "Status")));
    appendReset(create.ops, 99);
    const char* texts[][2] = {{"Status", "KSN_IN_USE"},
                              {"Source", "S:\\bench"},
                              {"Target", "C:\\bench"},
                              {"Description", "bench"},
                              {"Time", "KSN_NEVER_UPDATED"},
                              {"OnePass", "0"},
                              {"SubDirectory", "0"},
                              {"PkgDriven", "0"},
                              {"FileDriven", "1"},
                              {"Backlevel", "0"},
                              {"CallbackDLL", ""}};
    for (auto& [attribute, value] : texts) create.ops.push_back(write(key(99, attribute), value));
    create.ops.push_back(write(key(99, "Identity"), "0123456789abcdef0123456789abcdef"));
    Transaction remove{true, {identityCheck(99)}};
    appendReset(remove.ops, 99);
    remove.ops.push_back(write(key(99, "Identity"), ""));
    cases.push_back({"CreateUpdateEntry+DeleteEntry",
                     [] {
                       uint32_t handle = 0;
                       ksnUP_CreateUpdateEntry("bench", "S:\\bench", "C:\\bench", &handle);
                       benchmark::DoNotOptimize(ksnUP_DeleteEntry(handle));
                     },
                     {create, remove}});
  }
  {
    Transaction open{false, {}};
    for (int e = 1; e <= n; ++e) open.ops.push_back(read(key(e, "Status")));
    appendLoadAll(open.ops, n);
    open.ops.push_back(identityCheck(n));
    cases.push_back({"GetEntryHandle(98)",
                     [] {
                       uint32_t handle = 0;
                       ksnUP_GetEntryHandle(kEntries, &handle);
                       benchmark::DoNotOptimize(ksnUP_FreeEntryHandle(handle));
                     },
                     {open}});
  }
  {
    // The source decides a miss; the target is read only for the match.
    Transaction find{false, {}};
    for (int e = 1; e <= n; ++e) {
      find.ops.push_back(read(key(e, "Status")));
      find.ops.push_back(read(key(e, "Source")));
    }
    find.ops.push_back(read(key(n, "Target")));
    appendLoadAll(find.ops, n);
    find.ops.push_back(identityCheck(n));
    cases.push_back({"FindEntry(last)",
                     [source = sourceOf(n), target = targetOf(n)] {
                       const uint32_t start = 1;
                       uint32_t handle = 0;
                       ksnUP_FindEntry(source.c_str(), target.c_str(), &start, &handle);
                       benchmark::DoNotOptimize(ksnUP_FreeEntryHandle(handle));
                     },
                     {find}});
  }
  {
    // Adding a 21st name and removing it again.
    Transaction add{true, {identityCheck(n)}};
    for (int p = 1; p <= kPackages + 1; ++p) add.ops.push_back(read(packageKey(n, p)));
    add.ops.push_back(write(packageKey(n, kPackages + 1), "extra.pkg"));
    Transaction remove{true, {identityCheck(n)}};
    for (int p = 1; p <= kPackages + 1; ++p) remove.ops.push_back(read(packageKey(n, p)));
    remove.ops.push_back(read(packageKey(n, kPackages + 2)));
    remove.ops.push_back({Op::kWriteLastRead, packageKey(n, kPackages + 1), {}});
    remove.ops.push_back(read(packageKey(n, kPackages + 2)));
    cases.push_back({"AddPackageFile+RemovePackageFile(21st)",
                     [] {
                       ksnUP_AddPackageFile(lastHandle, "extra.pkg");
                       benchmark::DoNotOptimize(ksnUP_RemovePackageFile(lastHandle, "extra.pkg"));
                     },
                     {add, remove}});
  }
  {
    // Removing the first of 20 (every later name moves down) and adding it
    // back at the end: the list turns by one on each run, the call's and the
    // floor's alike, and the call keeps its account of the order.
    Transaction remove{true, {identityCheck(n)}};
    for (int p = 1; p <= kPackages; ++p) {
      remove.ops.push_back(read(packageKey(n, p)));
      remove.ops.push_back(read(packageKey(n, p + 1)));
      remove.ops.push_back({Op::kWriteLastRead, packageKey(n, p), {}});
    }
    remove.ops.push_back(read(packageKey(n, kPackages + 1)));
    Transaction add{true, {identityCheck(n)}};
    for (int p = 1; p <= kPackages; ++p) add.ops.push_back(read(packageKey(n, p)));
    add.ops.push_back({Op::kWriteFirstRead, packageKey(n, kPackages), {}});
    cases.push_back({"RemovePackageFile(1st)+AddPackageFile",
                     [] {
                       std::string first = lastPackages.front();
                       ksnUP_RemovePackageFile(lastHandle, first.c_str());
                       benchmark::DoNotOptimize(ksnUP_AddPackageFile(lastHandle, first.c_str()));
                       lastPackages.pop_front();
                       lastPackages.push_back(std::move(first));
                     },
                     {remove, add},
                     [](int64_t iterations) {
                       for (int64_t i = 0; i < iterations % kPackages; ++i) {
                         lastPackages.push_back(lastPackages.front());
                         lastPackages.pop_front();
                       }
                     }});
  }
  {
    // The setters of words an entry keeps on keys of their own, given the
    // stored value and given a new one in turns.
    struct WordProperty {
      const char* name;
      const char* attribute;
      uint32_t (*set)(uint32_t, uint32_t);
      uint32_t first, second;
      const char *firstText, *secondText;
    };
    const WordProperty words[] = {
        {"RequireSignature", "RequireSignature", ksnUP_SetRequireSignature, 1, 0, "1", "0"},
        {"Held", "Held", ksnUP_SetHeld, 1, 0, "1", "0"},
        {"RemoveDropped", "RemoveDropped", ksnUP_SetRemoveDropped, 1, 0, "1", "0"},
        {"SignaturesRequired", "SignaturesRequired", ksnUP_SetSignaturesRequired, 2, 3, "2", "3"},
        {"FreshnessHours", "FreshnessHours", ksnUP_SetFreshnessHours, 24, 48, "24", "48"},
    };
    for (const WordProperty& w : words) {
      cases.push_back({std::string("Set") + w.name + "(unchanged)",
                       [w] { benchmark::DoNotOptimize(w.set(lastHandle, w.first)); },
                       {{true, {identityCheck(n), write(key(n, w.attribute), w.firstText)}}}});
      cases.push_back({std::string("Set") + w.name + "(new)",
                       [w, turn = false]() mutable {
                         turn = !turn;
                         benchmark::DoNotOptimize(w.set(lastHandle, turn ? w.second : w.first));
                       },
                       {{true,
                         {identityCheck(n),
                          {Op::kWriteInTurns, key(n, w.attribute), w.secondText, w.firstText}}}}});
    }
    const std::string value = "signer-one", other = "signer-two";
    cases.push_back({"SetSignedName(unchanged)",
                     [value] { benchmark::DoNotOptimize(ksnUP_SetSignedName(lastHandle, value.c_str())); },
                     {{true, {identityCheck(n), write(key(n, "SignedName"), value)}}}});
    cases.push_back({"SetSignedName(new)",
                     [value, other, turn = false]() mutable {
                       turn = !turn;
                       benchmark::DoNotOptimize(
                           ksnUP_SetSignedName(lastHandle, (turn ? other : value).c_str()));
                     },
                     {{true, {identityCheck(n), {Op::kWriteInTurns, key(n, "SignedName"), other, value}}}}});
  }
  {
    // Opening every position in turn (98 entries, then the 99th position
    // that holds none), against 99 reads in one transaction: once the
    // numbers in use are known, each opening costs what its own entry does.
    auto walk = [] {
      for (uint32_t position = 1; position <= 99; ++position) {
        uint32_t handle = 0;
        if (ksnUP_GetEntryHandle(position, &handle) == UPRC_OK) ksnUP_FreeEntryHandle(handle);
      }
    };
    Transaction reads{false, {}};
    for (int e = 1; e <= 99; ++e) reads.ops.push_back(read(key(e, "Status")));
    cases.push_back({"WalkByPosition(99)", walk, {reads}});
    // The same walk right after another program changed the store, so every
    // value is read afresh, against what the openings must read at least:
    // for each entry its status, the eleven values of loadAll and its identity.
    Floor opened;
    for (int e = 1; e <= 99; ++e) {
      Transaction open{false, {read(key(e, "Status"))}};
      if (e <= n) {
        appendLoadAll(open.ops, e);
        open.ops.push_back(identityCheck(e));
      }
      opened.push_back(open);
    }
    cases.push_back({"WalkByPosition(99,after a change)", walk, opened, {}, touchStore});
  }
  return cases;
}

// Records each run's time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  void printRatios(const std::vector<Case>& cases) const {
    std::printf("\n%-42s %10s %10s %10s %9s %9s\n", "call (us)", "cache on", "cache off", "floor",
                "on/floor", "off/floor");
    for (const Case& c : cases) {
      const double on = time("cache/" + c.name), off = time("nocache/" + c.name),
                   floor = time("floor/" + c.name);
      if (on < 0 || off < 0 || floor < 0) continue;
      std::printf("%-42s %10.2f %10.2f %10.2f %9.2f %9.2f\n", c.name.c_str(), on, off, floor,
                  on / floor, off / floor);
    }
    std::printf("\n%-42s %10s %10s\n", "setter: unchanged over new", "cache on", "cache off");
    for (const Case& c : cases) {
      const std::string::size_type mark = c.name.find("(new)");
      if (mark == std::string::npos) continue;
      const std::string unchanged = c.name.substr(0, mark) + "(unchanged)";
      const double onNew = time("cache/" + c.name), offNew = time("nocache/" + c.name),
                   onSame = time("cache/" + unchanged), offSame = time("nocache/" + unchanged);
      if (onNew < 0 || offNew < 0 || onSame < 0 || offSame < 0) continue;
      std::printf("%-42s %10.2f %10.2f\n", c.name.substr(0, mark).c_str(), onSame / onNew,
                  offSame / offNew);
    }
  }

 private:
  double time(const std::string& name) const {
    auto found = times_.find(name);
    return found == times_.end() ? -1 : found->second;
  }

  std::map<std::string, double> times_;
};

// Eight processes of this program change the description of an entry of
// their own each, all starting at once; each reports the longest one of its
// calls took, and the run the slowest of all (counter slowest_ms) and the
// mean (mean_us). With `queued` false a folder stands where the writers'
// queue file belongs, so the processes wait as SQLite alone has them wait.
void writersAtOnce(benchmark::State& state, bool queued) {
  constexpr int kWriters = 8;
  constexpr int kCallsEach = 100;
  const std::string queue = storePath + "-writers";
  if (!queued) {
    std::remove(queue.c_str());
    mkdir(queue.c_str(), 0700);
  }
  double slowest = 0, total = 0;
  int calls = 0;
  for (auto _ : state) {
    int start[2], results[2];
    if (pipe(start) != 0 || pipe(results) != 0) {
      state.SkipWithError("no pipe");
      break;
    }
    for (int w = 0; w < kWriters; ++w) {
      if (fork() != 0) continue;
      close(start[1]);
      uint32_t handle = 0;
      ksnUP_GetEntryHandle(static_cast<uint32_t>(w + 1), &handle);
      char go;
      (void)!::read(start[0], &go, 1);  // returns when the parent closes its end
      double longest = 0, sum = 0;
      for (int i = 0; i < kCallsEach; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ksnUP_SetDescription(handle, i % 2 == 0 ? "written by one" : "written by another");
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        longest = std::max(longest, us);
        sum += us;
      }
      double report[2] = {longest, sum};
      (void)!::write(results[1], report, sizeof report);
      _exit(0);
    }
    close(start[0]);
    close(results[1]);
    close(start[1]);  // all start now
    double report[2];
    while (::read(results[0], report, sizeof report) == sizeof report) {
      slowest = std::max(slowest, report[0]);
      total += report[1];
      calls += kCallsEach;
    }
    close(results[0]);
    while (wait(nullptr) > 0) {
    }
  }
  if (!queued) rmdir(queue.c_str());
  state.counters["slowest_ms"] = slowest / 1000;
  state.counters["mean_us"] = calls > 0 ? total / calls : 0;
}

RawStore* rawStore = nullptr;
void touchStore() { rawStore->touch(); }

void populate() {
  for (int e = 1; e <= kEntries; ++e) {
    uint32_t handle = 0;
    const std::string description = "Entry number " + std::to_string(e);
    ksnUP_CreateUpdateEntry(description.c_str(), sourceOf(e).c_str(), targetOf(e).c_str(), &handle);
    for (int p = 1; p <= kPackages; ++p) {
      const std::string name = "package-" + std::to_string(e) + "-" + std::to_string(p) + ".pkg";
      ksnUP_AddPackageFile(handle, name.c_str());
      if (e == kEntries) lastPackages.push_back(name);
    }
    if (e == kEntries)
      lastHandle = handle;
    else
      ksnUP_FreeEntryHandle(handle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ksntest::TestEnvironment user;  // a private store for the run
  populate();
  RawStore raw(user.storePath());
  rawStore = &raw;
  storePath = user.storePath();

  std::vector<Case> cases = makeCases();
  for (Case& c : cases) {
    for (const char* setting : {"1", "0"}) {
      const std::string name = (setting[0] == '1' ? "cache/" : "nocache/") + c.name;
      benchmark::RegisterBenchmark(name.c_str(), [&c, setting](benchmark::State& state) {
        setenv("KSN_STORE_CACHE", setting, 1);
        for (auto _ : state) {
          if (c.before) {
            state.PauseTiming();
            c.before();
            state.ResumeTiming();
          }
          c.api();
        }
        unsetenv("KSN_STORE_CACHE");
      })->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("floor/" + c.name).c_str(), [&c, &raw](benchmark::State& state) {
      for (auto _ : state) {
        if (c.before) {
          state.PauseTiming();
          c.before();
          state.ResumeTiming();
        }
        raw.run(c.floor);
      }
      if (c.afterFloor) c.afterFloor(state.iterations());
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("writers/8 processes, queued",
                               [](benchmark::State& state) { writersAtOnce(state, true); })
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("writers/8 processes, SQLite's waiting only",
                               [](benchmark::State& state) { writersAtOnce(state, false); })
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(cases);
  PiUpKeyword store(1);
  for (int p = 1; p <= kPackages; ++p) {
    if (store.readPackageFile(p, kEntries).text != lastPackages[p - 1]) {
      std::fprintf(stderr, "the account of the package list went wrong: the rotating case "
                           "measured other statements than its floor\n");
      return 1;
    }
  }
  benchmark::Shutdown();
  return 0;
}
