// Running independent pieces of work on a few threads: the copies of a
// staging, the renames of a commit, the folders of a walk.
#ifndef KSNUP_TOOLS_UPDATE_PARALLEL_H_
#define KSNUP_TOOLS_UPDATE_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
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
// This cuts the pieces (0 to count - 1) into runs of at most `longest`
// pieces of one folder each (`folderOf(i)` names piece i's), and orders the
// runs round by round over the folders, the first run of every folder
// before the second of any: threads that take the runs in this order work
// in different folders, and each stays in its folder for a run.
template <typename FolderOf>
std::vector<std::vector<std::size_t>> runsByFolder(std::size_t count, FolderOf folderOf,
                                                   std::size_t longest = 64) {
  std::vector<std::vector<std::size_t>> byFolder;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < count; ++i) {
    auto [at, added] = index.try_emplace(folderOf(i), byFolder.size());
    if (added) byFolder.emplace_back();
    byFolder[at->second].push_back(i);
  }
  std::vector<std::vector<std::size_t>> runs;
  for (std::size_t round = 0;; ++round) {
    bool any = false;
    for (const std::vector<std::size_t>& pieces : byFolder) {
      const std::size_t begin = round * longest;
      if (begin >= pieces.size()) continue;
      const std::size_t end = std::min(pieces.size(), begin + longest);
      runs.emplace_back(pieces.begin() + static_cast<long>(begin), pieces.begin() + static_cast<long>(end));
      any = true;
    }
    if (!any) return runs;
  }
}

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PARALLEL_H_
