// The update lock's calls on a real section: every writing call of the C
// interface asks for the lock first, and each look at the section is a few
// system calls (a byte-range lock, an fstat, a pread, and a pwrite when the
// text changes), so these are the lock's share of a writing call.
#include <benchmark/benchmark.h>

#include "ksnup/api/update_lock.h"
#include "ksnup/ksnup.h"
#include "support/test_env.h"

namespace {

// A private section, attached as the library's load step would.
class AttachedLock {
 public:
  AttachedLock() { ksnup::attachUpdateLock(); }
  ~AttachedLock() { ksnup::detachUpdateLock(); }
  AttachedLock(const AttachedLock&) = delete;
  AttachedLock& operator=(const AttachedLock&) = delete;

 private:
  ksntest::TestEnvironment env_;
};

// The common case: this program holds the lock already.
void BM_AcquireHeldLock(benchmark::State& state) {
  AttachedLock lock;
  ksnUP_AcquireLock();
  for (auto _ : state) benchmark::DoNotOptimize(ksnUP_AcquireLock());
}
BENCHMARK(BM_AcquireHeldLock);

// Taking and giving back: two looks, each with a write.
void BM_AcquireAndFreeLock(benchmark::State& state) {
  AttachedLock lock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ksnUP_AcquireLock());
    benchmark::DoNotOptimize(ksnUP_FreeLock());
  }
}
BENCHMARK(BM_AcquireAndFreeLock);

void BM_LockHolderName(benchmark::State& state) {
  AttachedLock lock;
  ksnUP_AcquireLock();
  char buffer[600];
  uint32_t required = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(ksnUP_GetLockHolderName(buffer, sizeof buffer, &required));
}
BENCHMARK(BM_LockHolderName);

}  // namespace

BENCHMARK_MAIN();
