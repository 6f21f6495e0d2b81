// Running independent pieces of work on a few threads: the copies of a
// staging, the renames of a commit, the folders of a walk.
#ifndef KSNUP_TOOLS_UPDATE_PARALLEL_H_
#define KSNUP_TOOLS_UPDATE_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace update {

// The threads worth starting for `count` pieces: the `asked` number, or one
// per processor up to 16; at most one per piece, at least one.
inline unsigned workersFor(std::size_t count, unsigned asked = 0) {
  unsigned workers = asked != 0 ? asked : std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, count)));
}

// Calls work(i) for every i below count, on `workers` threads (the calling
// thread is one of them); a call that returns false stops the others from
// starting new pieces. True when every piece returned true.
template <typename Work>
bool forEachInParallel(std::size_t count, unsigned workers, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < count && !failed.load(); i = next.fetch_add(1)) {
      if (!work(i)) failed = true;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
  for (std::thread& t : threads) t.join();
  return !failed.load();
}

// As forEachInParallel, with a state of each thread's own: makeState() is
// called once on every thread, and work(state, i) gets that thread's.
template <typename MakeState, typename Work>
bool forEachInParallelWith(std::size_t count, unsigned workers, MakeState makeState, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto run = [&] {
    auto state = makeState();
    for (std::size_t i = next.fetch_add(1); i < count && !failed.load(); i = next.fetch_add(1)) {
      if (!work(state, i)) failed = true;
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < workers; ++t) threads.emplace_back(run);
  run();
  for (std::thread& t : threads) t.join();
  return !failed.load();
}

// The kernel lets one thread at a time create, rename or remove a name in a
// folder: threads handed pieces in path order all wait on the same folder.
// This cuts the pieces (0 to count - 1) into runs of one folder each
// (`folderOf(i)` names piece i's), and orders the runs round by round over
// the folders, the first run of every folder before the second of any:
// threads that take the runs in this order work in different folders, and
// each stays in its folder for a run. A run ends after `longest` pieces, or
// once the weights of its pieces (`weightOf(i)`, bytes to copy, say) reach
// `heaviest`: large files of one folder are then copied side by side, where
// the copy, not the folder, is what takes the time.
template <typename FolderOf, typename WeightOf>
std::vector<std::vector<std::size_t>> runsByFolder(std::size_t count, FolderOf folderOf, WeightOf weightOf,
                                                   std::size_t longest, uint64_t heaviest) {
  std::vector<std::vector<std::vector<std::size_t>>> byFolder;  // the runs of each folder
  std::vector<uint64_t> weights;                               // of each folder's last run
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) {
    auto [at, added] = index.try_emplace(folderOf(i), byFolder.size());
    if (added) {
      byFolder.emplace_back();
      weights.push_back(0);
    }
    std::vector<std::vector<std::size_t>>& runs = byFolder[at->second];
    uint64_t& weight = weights[at->second];
    if (runs.empty() || runs.back().size() >= longest || weight >= heaviest) {
      runs.emplace_back();
      weight = 0;
    }
    runs.back().push_back(i);
    weight += weightOf(i);
  }
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (std::vector<std::vector<std::size_t>>& folderRuns : byFolder) {
      if (round >= folderRuns.size()) continue;
      runs.push_back(std::move(folderRuns[round]));
      any = true;
    }
    if (!any) return runs;
  }
}

// The same, with pieces of equal weight: runs of at most `longest`.
template <typename FolderOf>
std::vector<std::vector<std::size_t>> runsByFolder(std::size_t count, FolderOf folderOf, std::size_t longest = 64) {
  return runsByFolder(count, folderOf, [](std::size_t) { return uint64_t{0}; }, longest, UINT64_MAX);
}

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PARALLEL_H_
