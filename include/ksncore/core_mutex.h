// CoreMutex: the suite's in-process mutex, and its scoped guard.
//
// The annotations let clang's -Wthread-safety check that guarded fields are
// touched only with the mutex held.
#ifndef KSNCORE_CORE_MUTEX_H_
#define KSNCORE_CORE_MUTEX_H_

#include <cstdint>
#include <mutex>

#include "ksncore/export.h"

#if defined(__clang__)
#define KSN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KSN_THREAD_ANNOTATION(x)
#endif
#define KSN_CAPABILITY(x) KSN_THREAD_ANNOTATION(capability(x))
#define KSN_SCOPED_CAPABILITY KSN_THREAD_ANNOTATION(scoped_lockable)
#define KSN_GUARDED_BY(x) KSN_THREAD_ANNOTATION(guarded_by(x))
#define KSN_ACQUIRE(...) KSN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KSN_RELEASE(...) KSN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KSN_REQUIRES(...) KSN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

class KSN_CAPABILITY("mutex") CoreMutex {
 public:
  // The argument is the suite's mutex kind; 0 is a plain in-process mutex.
  constexpr explicit CoreMutex(int32_t kind = 0) { (void)kind; }
  CoreMutex(const CoreMutex&) = delete;
  CoreMutex& operator=(const CoreMutex&) = delete;

  void lock() KSN_ACQUIRE() { mutex_.lock(); }
  void unlock() KSN_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

class KSN_SCOPED_CAPABILITY CoreMutexGuard {
 public:
  explicit CoreMutexGuard(CoreMutex& mutex) KSN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~CoreMutexGuard() KSN_RELEASE() { mutex_.unlock(); }
  CoreMutexGuard(const CoreMutexGuard&) = delete;
  CoreMutexGuard& operator=(const CoreMutexGuard&) = delete;

 private:
  CoreMutex& mutex_;
};

#endif  // KSNCORE_CORE_MUTEX_H_
