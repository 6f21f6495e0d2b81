// The update program against the tools an administrator would otherwise
// use, side by side in one run, on a tree of 10,000 files of 4 KiB in 100
// folders and 4 files of 64 MiB:
//   FirstUpdateAgainstCpSync  an update into an empty target (plan, stage,
//                    durable commit through the journal) vs cp -a, then sync
//   NoOpUpdateAgainstRsync    an update of an up-to-date target vs rsync -a
// (each iteration times both sides one after the other, and the "ratio"
// counter sets them against each other)
//   SignedUpdateAgainstUnsigned  an update into an empty target from the
//                    tree signed with a trusted key and timestamped, by an
//                    entry that requires the signature, its name and a fresh
//                    timestamp, vs the same update by an entry that does not
//                    ("unsigned_ms" and "ratio" signed / unsigned)
//   TimestampTree    what `ksnup timestamp` does on the signed tree: read and
//                    hash its manifest, write and sign the timestamp
// and the two ways of making staged files durable (one syncfs, or one fsync
// per file) on the big tree and on a small one, which set kFilesPerSyncfs.
//
// The tree has no level file, so the no-op update walks and compares every
// file as rsync does. Every side starts after a sync, so no side pays for
// the writes of the one before. The program runs itself again with private
// per-user folders (XDG_*) so it never touches the user's own entries.
// Pass --benchmark_filter as usual; KSNUP_BENCH_ROOT picks the folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include "ksnup/ksnup.h"
#include "manifest/key_files.h"
#include "manifest/manifest_signing.h"
#include "manifest/trust_store.h"
#include "update/plan.h"
#include "update/updater.h"

namespace fs = std::filesystem;

namespace {

std::string root() { return getenv("KSNUP_BENCH_ROOT"); }
std::string drive() { return root() + "/drive-c"; }

void writeBytes(const std::string& path, std::size_t size, char fill) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, fill);
  while (size > 0) {
    std::size_t n = std::min(size, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

void makeTree(const std::string& folder, int folders, int filesPerFolder, int bigFiles) {
  if (fs::exists(folder)) return;
  for (int d = 0; d < folders; ++d) {
    std::string sub = folder + "/folder" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < filesPerFolder; ++f) {
      writeBytes(sub + "/file" + std::to_string(f) + ".dat", 4096, static_cast<char>('a' + f % 26));
    }
  }
  for (int b = 0; b < bigFiles; ++b) {
    writeBytes(folder + "/big" + std::to_string(b) + ".bin", 64u << 20, static_cast<char>('A' + b));
  }
}

constexpr const char* kPartName = "bench.tree";

int32_t makeEntry(const std::string& sourceName, const std::string& targetName,
                  bool requireSignature = false) {
  uint32_t handle = 0;
  std::string source = "C:\\" + sourceName;
  std::string target = "C:\\" + targetName;
  if (ksnUP_CreateUpdateEntry(sourceName.c_str(), source.c_str(), target.c_str(), &handle) != UPRC_OK ||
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

ksnmanifest::Result<ksnmanifest::TimestampReport> timestampTree(const ksnmanifest::SecretKey& key) {
  ksnmanifest::TimestampOptions options;
  options.now = static_cast<int64_t>(std::time(nullptr));
  return ksnmanifest::timestampFolder(drive() + "/src", key, options);
}

// Signs the big tree with a key of the benchmark's own, which it trusts,
// and timestamps it; false when that fails.
bool signTree() {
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
  return ksnmanifest::signFolder(drive() + "/src", secret.value(), options).ok() &&
         timestampTree(secret.value()).ok();
}

struct Trees {
  int32_t bigEntry = 0;
  int32_t smallEntry = 0;
  int32_t signedEntry = 0;  // the big tree, requiring its signature
  bool signedTree = false;
  Trees() {
    makeTree(drive() + "/src", 100, 100, 4);
    makeTree(drive() + "/small", 1, 10, 0);
    bigEntry = makeEntry("src", "dst");
    smallEntry = makeEntry("small", "small-dst");
    signedEntry = makeEntry("src", "signed-dst", true);
    signedTree = signTree();
  }
};
const Trees& trees() {
  static Trees instance;
  return instance;
}

void clearTarget(const std::string& name) {
  fs::remove_all(drive() + "/" + name);
  for (const auto& item : fs::directory_iterator(drive())) {
    if (item.path().filename().string().rfind("." + name + ".ksnup-backup-", 0) == 0) {
      fs::remove_all(item.path());
    }
  }
  sync();
}

void runShell(benchmark::State& state, const std::string& command) {
  if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
}

void updateInto(benchmark::State& state, int32_t entry, const std::string& target,
                update::Durability durability) {
  for (auto _ : state) {
    state.PauseTiming();
    clearTarget(target);
    state.ResumeTiming();
    update::RunOptions options;
    options.durability = durability;
    update::Report report = update::runUpdate(entry, options);
    if (report.outcome != update::Outcome::Updated) state.SkipWithError(report.message.c_str());
  }
}

double millisecondsOf(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration times an update into an empty target and, right after it,
// cp -a followed by sync into another empty folder, so that whatever else
// the disk is doing meanwhile weighs on both alike. The time is the
// update's; "cp_sync_ms" is the other side and "ratio" update / (cp + sync).
void BM_FirstUpdateAgainstCpSync(benchmark::State& state) {
  const int32_t entry = trees().bigEntry;
  double updates = 0;
  double copies = 0;
  for (auto _ : state) {
    clearTarget("dst");
    const double update = millisecondsOf([&] {
      update::Report report = update::runUpdate(entry, {});
      if (report.outcome != update::Outcome::Updated) state.SkipWithError(report.message.c_str());
    });
    clearTarget("cp-dst");
    const double copy = millisecondsOf(
        [&] { runShell(state, "cp -a '" + drive() + "/src' '" + drive() + "/cp-dst' && sync"); });
    state.SetIterationTime(update / 1000);
    updates += update;
    copies += copy;
  }
  state.counters["cp_sync_ms"] = copies / static_cast<double>(state.iterations());
  state.counters["ratio"] = updates / copies;
}

// Each iteration times an update of an up-to-date target and rsync -a on an
// up-to-date copy; "rsync_ms" is the other side and "ratio" update / rsync.
void BM_NoOpUpdateAgainstRsync(benchmark::State& state) {
  const int32_t entry = trees().bigEntry;
  clearTarget("dst");
  update::runUpdate(entry, {});
  clearTarget("rsync-dst");
  runShell(state, "rsync -a '" + drive() + "/src/' '" + drive() + "/rsync-dst/'");
  sync();
  double updates = 0;
  double rsyncs = 0;
  for (auto _ : state) {
    const double update = millisecondsOf([&] {
      update::Report report = update::runUpdate(entry, {});
      if (report.outcome != update::Outcome::NothingToDo) state.SkipWithError("not a no-op");
    });
    const double rsync = millisecondsOf(
        [&] { runShell(state, "rsync -a '" + drive() + "/src/' '" + drive() + "/rsync-dst/'"); });
    state.SetIterationTime(update / 1000);
    updates += update;
    rsyncs += rsync;
  }
  state.counters["rsync_ms"] = rsyncs / static_cast<double>(state.iterations());
  state.counters["ratio"] = updates / rsyncs;
}

// Each iteration times the update of an entry that requires the signature
// into an empty target and, right after it, the same update by an entry
// that does not; "unsigned_ms" is the other side and "ratio" signed /
// unsigned. Both hash every file while staging; the signed one also checks
// the manifest first and measures every file against it.
void BM_SignedUpdateAgainstUnsigned(benchmark::State& state) {
  if (!trees().signedTree) {
    state.SkipWithError("the tree cannot be signed");
    return;
  }
  double signedTotal = 0;
  double unsignedTotal = 0;
  for (auto _ : state) {
    clearTarget("signed-dst");
    const double signedRun = millisecondsOf([&] {
      update::Report report = update::runUpdate(trees().signedEntry, {});
      if (report.outcome != update::Outcome::Updated) state.SkipWithError(report.message.c_str());
    });
    clearTarget("dst");
    const double unsignedRun = millisecondsOf([&] {
      update::Report report = update::runUpdate(trees().bigEntry, {});
      if (report.outcome != update::Outcome::Updated) state.SkipWithError(report.message.c_str());
    });
    state.SetIterationTime(signedRun / 1000);
    signedTotal += signedRun;
    unsignedTotal += unsignedRun;
  }
  state.counters["unsigned_ms"] = unsignedTotal / static_cast<double>(state.iterations());
  state.counters["ratio"] = signedTotal / unsignedTotal;
}

void BM_TimestampTree(benchmark::State& state) {
  if (!trees().signedTree) {
    state.SkipWithError("the tree cannot be signed");
    return;
  }
  ksnmanifest::Result<ksnmanifest::SecretKey> key = ksnmanifest::readSecretKeyFile(root() + "/keys/bench.key");
  if (!key.ok()) {
    state.SkipWithError("the key cannot be read");
    return;
  }
  for (auto _ : state) {
    if (!timestampTree(key.value()).ok()) state.SkipWithError("the timestamp cannot be written");
  }
}

void BM_DurableBySyncfs(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  updateInto(state, big ? trees().bigEntry : trees().smallEntry, big ? "dst" : "small-dst",
             update::Durability::OneSyncfs);
}

void BM_DurableByFsyncEach(benchmark::State& state) {
  const bool big = state.range(0) != 0;
  updateInto(state, big ? trees().bigEntry : trees().smallEntry, big ? "dst" : "small-dst",
             update::Durability::FsyncEach);
}

BENCHMARK(BM_FirstUpdateAgainstCpSync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_NoOpUpdateAgainstRsync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_SignedUpdateAgainstUnsigned)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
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
