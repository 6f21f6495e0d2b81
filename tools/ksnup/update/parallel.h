// Running independent pieces of work on a few threads: the copies of a
// staging, the renames of a commit, the folders of a walk.
#ifndef KSNUP_TOOLS_UPDATE_PARALLEL_H_
#define KSNUP_TOOLS_UPDATE_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace update {

// The threads worth starting for `count` pieces: at most 8, at most one per
// processor, at most one per piece, at least one.
inline unsigned workersFor(std::size_t count, unsigned asked = 0) {
  unsigned workers = asked != 0 ? asked : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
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

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PARALLEL_H_
