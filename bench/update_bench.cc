// The update program against the tools an administrator would otherwise
// use, side by side in one run, on three trees:
//   A  10,000 files of 4 KiB in 100 folders and 4 files of 64 MiB
//   B  100,000 files of 1 KiB in 1,000 folders
//   C  2 files of 1 GiB
// For each tree:
//   Fresh/T       `ksnup update` into an empty target (plan, stage, durable
//                 commit through the journal) vs `cp -a` then `sync`, and vs
//                 8 `cp -a` processes on an eighth of the tree each, then
//                 `sync` ("cp_ms", "parallel_cp_ms", "ratio_cp",
//                 "ratio_parallel_cp"; "rss_mb" is ksnup's peak memory,
//                 "cp_rss_mb" cp's)
//   NoOp/T        `ksnup update` of an up-to-date target vs `rsync -a` of an
//                 up-to-date copy ("rsync_ms", "ratio_rsync")
//   SignedFresh/T the same fresh update by an entry that requires the
//                 tree's signature, its name and a fresh timestamp, vs the
//                 unsigned one and vs `b2sum` of every file ("unsigned_ms",
//                 "b2sum_ms", "ratio_unsigned", "ratio_b2sum")
// and, in the engine itself, what `ksnup timestamp` does on tree A and the
// two ways of making staged files durable (one syncfs, or one fsync per
// file), on tree A and on a small tree, which set kFilesPerSyncfs.
//
// Every side runs as a process of its own, timed from its start to its
// end, and starts after a sync, so no side pays for the writes of the one
// before, with the source read once beforehand, so that each finds it in
// the page cache; each iteration times all sides one after the other, so whatever
// else the machine does weighs on them alike. The trees have no level
// file, so the no-op update walks and compares every file as rsync does.
// The program runs itself again with private per-user folders (XDG_*) so it
// never touches the user's own entries. Pass --benchmark_filter as usual;
// KSNUP_BENCH_ROOT picks the folder (the trees take about 3.5 GiB).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ksnup/ksnup.h"
#include "manifest/key_files.h"
#include "manifest/manifest_signing.h"
#include "manifest/trust_store.h"
#include "update/plan.h"
#include "update/updater.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string root() { return getenv("KSNUP_BENCH_ROOT"); }
std::string drive() { return root() + "/drive-c"; }
std::string toolProgram() { return fs::read_symlink("/proc/self/exe").parent_path().string() + "/ksnup"; }

void writeBytes(const std::string& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary);
  std::string block(std::min<std::size_t>(size, 1 << 20), fill);
  while (size > 0) {
    std::size_t n = std::min(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

struct TreeShape {
  const char* name;
  int folders;
  int filesPerFolder;
  std::size_t fileSize;
  int bigFiles;
  std::size_t bigSize;
};

constexpr TreeShape kTreeA = {"a", 100, 100, 4096, 4, std::size_t{64} << 20};
constexpr TreeShape kTreeB = {"b", 1000, 100, 1024, 0, 0};
constexpr TreeShape kTreeC = {"c", 0, 0, 0, 2, std::size_t{1} << 30};
constexpr TreeShape kSmall = {"small", 1, 10, 4096, 0, 0};

// Writes the tree once; a marker beside it says it was written to its end.
void makeTree(const std::string& folder, const TreeShape& shape) {
  if (fs::exists(folder + ".complete")) return;
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (int d = 0; d < shape.folders; ++d) {
    std::string sub = folder + "/folder" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < shape.filesPerFolder; ++f) {
      writeBytes(sub + "/file" + std::to_string(f) + ".dat", shape.fileSize, static_cast<char>('a' + f % 26));
    }
  }
  for (int b = 0; b < shape.bigFiles; ++b) {
    writeBytes(folder + "/big" + std::to_string(b) + ".bin", shape.bigSize, static_cast<char>('A' + b));
  }
  sync();
  std::ofstream(folder + ".complete").put('\n');
}

// How long a set of processes took, from the first start to the last end,
// and the largest peak memory among them.
struct Run {
  double ms = 0;
  double rssMb = 0;
  bool ok = true;
};

// Starts each command line (run by sh -c) at once and waits for them all;
// then syncs when asked, inside the time. GNU time reports each one's peak
// memory: a child this process spawns shares its memory until it runs the
// program, and the kernel counts that memory as the child's own peak.
Run runProcesses(const std::vector<std::string>& commands, bool syncAfter) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  std::vector<std::string> peaks;
  for (const std::string& command : commands) {
    pid_t pid = 0;
    peaks.push_back(root() + "/peak-" + std::to_string(peaks.size()));
    const char* argv[] = {"/usr/bin/time", "-f", "%M", "-o", peaks.back().c_str(), "/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      run.ok = false;
      continue;
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) run.ok = false;
  }
  if (syncAfter) sync();
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& peak : peaks) {
    double kilobytes = 0;
    std::ifstream(peak) >> kilobytes;
    run.rssMb = std::max(run.rssMb, kilobytes / 1024.0);
    fs::remove(peak);
  }
  return run;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

constexpr const char* kPartName = "bench.tree";

int32_t makeEntry(const std::string& sourceName, const std::string& targetName, bool requireSignature) {
  uint32_t handle = 0;
  std::string source = "C:\\" + sourceName;
  std::string target = "C:\\" + targetName;
  if (ksnUP_CreateUpdateEntry(targetName.c_str(), source.c_str(), target.c_str(), &handle) != UPRC_OK ||
      ksnUP_SetEntryAttributes(handle, UPATTR_FILE_DRIVEN | UPATTR_SUB_DIRECTORY) != UPRC_OK ||
      ksnUP_SetRequireSignature(handle, requireSignature ? 1 : 0) != UPRC_OK) {
    return 0;
  }
  // The signed entry asks for all a publisher's routine gives: the name and
  // a timestamp of the last day.
  if (requireSignature &&
      (ksnUP_SetSignedName(handle, kPartName) != UPRC_OK || ksnUP_SetFreshnessHours(handle, 24) != UPRC_OK)) {
    return 0;
  }
  ksnUP_FreeEntryHandle(handle);
  ksnUP_FreeLock();
  std::vector<int32_t> numbers = update::entriesInUse();
  return numbers.empty() ? 0 : numbers.back();
}

ksnmanifest::Result<ksnmanifest::TimestampReport> timestampTree(const std::string& folder,
                                                                const ksnmanifest::SecretKey& key) {
  ksnmanifest::TimestampOptions options;
  options.now = static_cast<int64_t>(std::time(nullptr));
  return ksnmanifest::timestampFolder(folder, key, options);
}

// Signs a tree with a key of the benchmark's own, which it trusts, and
// timestamps it; false when that fails.
bool signTree(const std::string& folder) {
  const std::string keys = root() + "/keys";
  fs::create_directories(keys);
  if (!fs::exists(keys + "/bench.key") && !ksnmanifest::writeKeyPair(keys + "/bench").ok()) return false;
  ksnmanifest::Result<ksnmanifest::SecretKey> secret = ksnmanifest::readSecretKeyFile(keys + "/bench.key");
  if (!secret.ok()) return false;
  ksnmanifest::TrustStore trust(root() + "/config/kestrin");
  if (!trust.add(keys + "/bench.pub").ok()) return false;
  ksnmanifest::SigningOptions options;
  options.now = static_cast<int64_t>(std::time(nullptr));
  options.secretKeyFile = keys + "/bench.key";
  options.name = kPartName;
  return ksnmanifest::signFolder(folder, secret.value(), options).ok() && timestampTree(folder, secret.value()).ok();
}

// One tree below drive C and its two entries: "T-dst" unsigned and
// "T-signed" requiring the signature.
struct Tree {
  std::string name;
  std::string source;
  int32_t entry = 0;
  int32_t signedEntry = 0;
  bool isSigned = false;
};

Tree makeBenchTree(const TreeShape& shape) {
  Tree tree;
  tree.name = shape.name;
  tree.source = drive() + "/" + tree.name;
  makeTree(tree.source, shape);
  tree.entry = makeEntry(tree.name, tree.name + "-dst", false);
  tree.signedEntry = makeEntry(tree.name, tree.name + "-signed", true);
  return tree;
}

// The trees, made on first use (the entries once per run: the store is the
// run's own).
Tree& treeOf(int which) {
  static Tree trees[4];
  static const TreeShape* shapes[4] = {&kTreeA, &kTreeB, &kTreeC, &kSmall};
  if (trees[which].entry == 0) trees[which] = makeBenchTree(*shapes[which]);
  return trees[which];
}

// Signs the tree once per run (signing replaces the manifest of a run
// before, so a stale timestamp never counts).
bool signedTree(Tree& tree) {
  if (!tree.isSigned) tree.isSigned = signTree(tree.source);
  return tree.isSigned;
}

void clearFolder(const std::string& name) {
  fs::remove_all(drive() + "/" + name);
  for (const auto& item : fs::directory_iterator(drive())) {
    if (item.path().filename().string().rfind("." + name + ".ksnup-backup-", 0) == 0) fs::remove_all(item.path());
  }
  sync();
}

// Reads every file of the tree once, untimed: whichever side runs first
// would otherwise read the source from the disk and the others from the
// page cache it filled.
void warmSource(const Tree& tree) {
  runProcesses({"find " + quoted(tree.source) + " -type f -exec cat {} + >/dev/null"}, false);
}

Run ksnupUpdate(int32_t entry) {
  return runProcesses({quoted(toolProgram()) + " update " + std::to_string(entry) + " >/dev/null"}, false);
}

Run copyWithCp(const Tree& tree, const std::string& into) {
  return runProcesses({"cp -a " + quoted(tree.source) + " " + quoted(drive() + "/" + into)}, true);
}

// 8 cp processes, each on every eighth entry of the tree's top folder.
Run copyInParallel(const Tree& tree, const std::string& into) {
  constexpr std::size_t kCopies = 8;
  std::vector<std::string> groups(kCopies);
  std::size_t next = 0;
  for (const auto& item : fs::directory_iterator(tree.source)) {
    groups[next++ % kCopies] += " " + quoted(item.path().filename().string());
  }
  fs::create_directories(drive() + "/" + into);
  std::vector<std::string> commands;
  for (const std::string& group : groups) {
    if (group.empty()) continue;
    commands.push_back("cd " + quoted(tree.source) + " && cp -a --parents" + group + " " + quoted(drive() + "/" + into));
  }
  return runProcesses(commands, true);
}

// b2sum of every file of the tree, one process.
Run hashWithB2sum(const Tree& tree) {
  return runProcesses({"cd " + quoted(tree.source) + " && find . -type f -print0 | xargs -0 b2sum >/dev/null"}, false);
}

// Sums of the iterations' figures, set as counters at the end.
struct Figures {
  std::vector<std::pair<std::string, double>> sums;
  void add(const std::string& name, double value) {
    for (auto& [n, v] : sums) {
      if (n == name) {
        v += value;
        return;
      }
    }
    sums.emplace_back(name, value);
  }
  double sum(const std::string& name) const {
    for (const auto& [n, v] : sums) {
      if (n == name) return v;
    }
    return 0;
  }
};

bool check(benchmark::State& state, const Run& run, const char* what) {
  if (!run.ok) state.SkipWithError(what);
  return run.ok;
}

const char* treeLabel(int which) {
  static const char* labels[] = {"A: 10,000 x 4 KiB + 4 x 64 MiB", "B: 100,000 x 1 KiB", "C: 2 x 1 GiB"};
  return labels[which];
}

void BM_Fresh(benchmark::State& state) {
  Tree& tree = treeOf(static_cast<int>(state.range(0)));
  state.SetLabel(treeLabel(static_cast<int>(state.range(0))));
  warmSource(tree);
  Figures figures;
  for (auto _ : state) {
    clearFolder(tree.name + "-dst");
    const Run update = ksnupUpdate(tree.entry);
    clearFolder(tree.name + "-cp");
    const Run cp = copyWithCp(tree, tree.name + "-cp");
    clearFolder(tree.name + "-cp");
    const Run parallel = copyInParallel(tree, tree.name + "-cp");
    clearFolder(tree.name + "-cp");
    if (!check(state, update, "ksnup update failed") || !check(state, cp, "cp failed") ||
        !check(state, parallel, "the parallel cp failed")) {
      break;
    }
    state.SetIterationTime(update.ms / 1000);
    figures.add("ksnup", update.ms);
    figures.add("cp_ms", cp.ms);
    figures.add("parallel_cp_ms", parallel.ms);
    figures.add("rss_mb", update.rssMb);
    figures.add("cp_rss_mb", cp.rssMb);
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  for (const char* name : {"cp_ms", "parallel_cp_ms", "rss_mb", "cp_rss_mb"}) {
    state.counters[name] = figures.sum(name) / n;
  }
  state.counters["ratio_cp"] = figures.sum("ksnup") / figures.sum("cp_ms");
  state.counters["ratio_parallel_cp"] = figures.sum("ksnup") / figures.sum("parallel_cp_ms");
}

void BM_NoOp(benchmark::State& state) {
  Tree& tree = treeOf(static_cast<int>(state.range(0)));
  state.SetLabel(treeLabel(static_cast<int>(state.range(0))));
  clearFolder(tree.name + "-dst");
  clearFolder(tree.name + "-rsync");
  if (!check(state, ksnupUpdate(tree.entry), "ksnup update failed") ||
      !check(state, runProcesses({"rsync -a " + quoted(tree.source + "/") + " " + quoted(drive() + "/" + tree.name + "-rsync/")}, true),
             "rsync failed")) {
    return;
  }
  Figures figures;
  for (auto _ : state) {
    const Run update = ksnupUpdate(tree.entry);
    const Run rsync = runProcesses({"rsync -a " + quoted(tree.source + "/") + " " + quoted(drive() + "/" + tree.name + "-rsync/")}, false);
    if (!check(state, update, "ksnup update failed") || !check(state, rsync, "rsync failed")) break;
    state.SetIterationTime(update.ms / 1000);
    figures.add("ksnup", update.ms);
    figures.add("rsync_ms", rsync.ms);
    figures.add("rss_mb", update.rssMb);
  }
  clearFolder(tree.name + "-rsync");
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["rsync_ms"] = figures.sum("rsync_ms") / n;
  state.counters["rss_mb"] = figures.sum("rss_mb") / n;
  state.counters["ratio_rsync"] = figures.sum("ksnup") / figures.sum("rsync_ms");
}

void BM_SignedFresh(benchmark::State& state) {
  Tree& tree = treeOf(static_cast<int>(state.range(0)));
  state.SetLabel(treeLabel(static_cast<int>(state.range(0))));
  if (!signedTree(tree)) {
    state.SkipWithError("the tree cannot be signed");
    return;
  }
  warmSource(tree);
  Figures figures;
  for (auto _ : state) {
    clearFolder(tree.name + "-signed");
    const Run signedRun = ksnupUpdate(tree.signedEntry);
    clearFolder(tree.name + "-signed");
    clearFolder(tree.name + "-dst");
    const Run unsignedRun = ksnupUpdate(tree.entry);
    clearFolder(tree.name + "-dst");
    const Run b2sum = hashWithB2sum(tree);
    if (!check(state, signedRun, "the signed update failed") || !check(state, unsignedRun, "ksnup update failed") ||
        !check(state, b2sum, "b2sum failed")) {
      break;
    }
    state.SetIterationTime(signedRun.ms / 1000);
    figures.add("signed", signedRun.ms);
    figures.add("unsigned_ms", unsignedRun.ms);
    figures.add("b2sum_ms", b2sum.ms);
    figures.add("rss_mb", signedRun.rssMb);
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  for (const char* name : {"unsigned_ms", "b2sum_ms", "rss_mb"}) state.counters[name] = figures.sum(name) / n;
  state.counters["ratio_unsigned"] = figures.sum("signed") / figures.sum("unsigned_ms");
  state.counters["ratio_b2sum"] = figures.sum("signed") / figures.sum("b2sum_ms");
}

void BM_TimestampTree(benchmark::State& state) {
  Tree& tree = treeOf(0);
  if (!signedTree(tree)) {
    state.SkipWithError("the tree cannot be signed");
    return;
  }
  ksnmanifest::Result<ksnmanifest::SecretKey> key = ksnmanifest::readSecretKeyFile(root() + "/keys/bench.key");
  if (!key.ok()) {
    state.SkipWithError("the key cannot be read");
    return;
  }
  for (auto _ : state) {
    if (!timestampTree(tree.source, key.value()).ok()) state.SkipWithError("the timestamp cannot be written");
  }
}

// In the engine itself, tree A (1) or the small tree (0).
void updateInto(benchmark::State& state, update::Durability durability) {
  const Tree& tree = treeOf(state.range(0) != 0 ? 0 : 3);
  for (auto _ : state) {
    state.PauseTiming();
    clearFolder(tree.name + "-dst");
    state.ResumeTiming();
    update::RunOptions options;
    options.durability = durability;
    update::Report report = update::runUpdate(tree.entry, options);
    if (report.outcome != update::Outcome::Updated) state.SkipWithError(report.message.c_str());
  }
}

void BM_DurableBySyncfs(benchmark::State& state) { updateInto(state, update::Durability::OneSyncfs); }
void BM_DurableByFsyncEach(benchmark::State& state) { updateInto(state, update::Durability::FsyncEach); }

BENCHMARK(BM_Fresh)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_NoOp)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SignedFresh)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_TimestampTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DurableBySyncfs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DurableByFsyncEach)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The library opens its lock section when it loads, so the private
  // folders must be set before this program starts: it starts itself again.
  if (getenv("KSNUP_BENCH_ROOT") == nullptr || getenv("KSNUP_BENCH_READY") == nullptr) {
    std::string folder = getenv("KSNUP_BENCH_ROOT") ? getenv("KSNUP_BENCH_ROOT")
                                                    : (fs::temp_directory_path() / "ksnup-update-bench").string();
    fs::create_directories(folder + "/drive-c");
    fs::create_directories(folder + "/config/kestrin/drives");
    fs::create_directories(folder + "/runtime");
    fs::permissions(folder + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::error_code ignored;
    fs::create_directory_symlink(folder + "/drive-c", folder + "/config/kestrin/drives/c", ignored);
    setenv("KSNUP_BENCH_ROOT", folder.c_str(), 1);
    setenv("KSNUP_BENCH_READY", "1", 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder + "/runtime").c_str(), 1);
    std::fprintf(stderr, "update_bench: working in %s\n", folder.c_str());
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
