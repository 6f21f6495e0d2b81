// Copying source files to their staged names, one by one and a few at once.
#include "update/file_stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "update/file_work.h"
#include "update/parallel.h"
#include "update/source_signature.h"
#include "manifest/manifest_verification.h"

namespace update {
namespace {

// Files up to this size are copied through the buffer, hashed on the way:
// one read and one write cost less than the kernel copy and reading the
// copy back.
constexpr uint64_t kCopiedInProcess = 256u << 10;

// A large staged file is written out a stretch at a time while the copy
// goes on, so that the flush before the commit finds it mostly on disk.
// Only a start: nothing waits for it, and a failure shows at that flush.
class WriteOut {
 public:
  explicit WriteOut(int fd) : fd_(fd) {}
  static constexpr uint64_t kStretch = 64u << 20;
  void copiedTo(int64_t end) {
    if (static_cast<uint64_t>(end - started_) < kStretch) return;
    kernel().syncFileRange(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }

 private:
  const int fd_;
  int64_t started_ = 0;
};

bool samePlannedState(const struct stat& st, const FileCopy& copy) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == copy.size &&
         st.st_mtim.tv_sec == copy.modifiedSeconds && st.st_mtim.tv_nsec == copy.modifiedNanoseconds;
}

// A large signed file is bound by its hash: one BLAKE2b stream is slower
// than reading and writing. Its blocks are hashed on a thread of their own
// while the next block is read and this one written, from two buffers: a
// block handed over stays unchanged until the next one is, and the hash
// sees exactly the bytes written.
constexpr uint64_t kHashedBehindFrom = 4u << 20;

class HashBehind {
 public:
  explicit HashBehind(PlacedHasher* hasher) : hasher_(hasher), thread_([this] { run(); }) {}
  // Hashes what was handed over last, then ends the thread.
  ~HashBehind() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HashBehind(const HashBehind&) = delete;
  HashBehind& operator=(const HashBehind&) = delete;

  // Waits until the block handed over before is hashed, then hands over this one.
  void hash(const unsigned char* data, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return data_ == nullptr; });
    data_ = data;
    size_ = size;
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return data_ != nullptr || stop_; });
      if (data_ == nullptr) return;  // stopped, with every block hashed
      const unsigned char* const data = data_;
      const std::size_t size = size_;
      lock.unlock();
      hasher_->update(data, size);
      lock.lock();
      data_ = nullptr;
      changed_.notify_all();
    }
  }

  PlacedHasher* const hasher_;
  std::mutex mutex_;  // guards the block handed over and stop_
  std::condition_variable changed_;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the others are made
};

// Copies the planned size, hashing what it writes; the bytes written, or
// -errno. Never reads past the planned size and one byte: a file that goes
// on is caught there (written then exceeds the size) instead of being read
// to its end, which a hostile share could make endless. With `hashBehind`
// the blocks are hashed on a thread of their own (HashBehind), and the
// hasher holds the whole hash once this returns.
int64_t copyData(int from, int to, uint64_t plannedSize, std::atomic<uint64_t>* bytesDone,
                 PlacedHasher* hasher, bool hashBehind) {
  unsigned char* buffers[2] = {threadBuffer(), nullptr};  // one read, hashed and written
  std::unique_ptr<unsigned char[]> second;
  std::optional<HashBehind> behind;
  if (hashBehind) {
    second.reset(new unsigned char[kThreadBuffer]);
    buffers[1] = second.get();
    behind.emplace(hasher);
  }
  WriteOut writeOut(to);
  int64_t written = 0;
  int turn = 0;
  for (;;) {
    unsigned char* const buffer = buffers[turn];
    const uint64_t left = plannedSize - static_cast<uint64_t>(written);
    const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(left, kThreadBuffer));
    ssize_t n = kernel().read(from, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return written;
    if (left == 0) return written + 1;  // past the planned end: nothing more is read
    if (behind) {
      behind->hash(buffer, static_cast<std::size_t>(n));
    } else {
      hasher->update(buffer, static_cast<std::size_t>(n));
    }
    if (int e = writeAll(to, {reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n)})) return -e;
    written += n;
    bytesDone->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    writeOut.copiedTo(written);
    if (behind) turn ^= 1;  // the other block is written, and hash() waited until it was hashed
  }
}

// Copies the planned size in the kernel (copy_file_range: a clone of the
// extents where the file system shares them, else a copy that never comes
// to this process); the bytes written, or -errno. As copyData, nothing past
// the planned size and one byte is copied. `*unsupported` is set when the
// kernel cannot copy between these files at all (its first call fails with
// EXDEV, EINVAL, EOPNOTSUPP or ENOSYS, nothing copied): copyData must.
int64_t copyInKernel(int from, int to, uint64_t plannedSize, std::atomic<uint64_t>* bytesDone,
                     bool* unsupported) {
  WriteOut writeOut(to);
  int64_t written = 0;
  for (;;) {
    const uint64_t left = plannedSize - static_cast<uint64_t>(written);
    const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(left, WriteOut::kStretch));
    const ssize_t n = kernel().copyFileRange(from, nullptr, to, nullptr, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      *unsupported = written == 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS);
      return -errno;
    }
    if (n == 0) return written;
    if (left == 0) return written + 1;  // past the planned end: the file is refused
    written += n;
    bytesDone->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    writeOut.copiedTo(written);
  }
}

}  // namespace

namespace {

// Writes bytes the plan holds, hashing them; the count written, or -errno.
int64_t writeHeldBytes(const std::string& bytes, int to, std::atomic<uint64_t>* bytesDone,
                       PlacedHasher* hasher) {
  hasher->update(bytes.data(), bytes.size());
  if (int e = writeAll(to, bytes)) return -e;
  bytesDone->fetch_add(bytes.size(), std::memory_order_relaxed);
  return static_cast<int64_t>(bytes.size());
}

}  // namespace

namespace {

// Opens the source file of `copy` below the source folder without following
// a link, and checks that it is still what the plan saw.
Status openPlannedSource(const FileCopy& copy, const CopyEnds& ends, Fd* source, struct stat* before) {
  Result<Fd> opened = openBelow(ends.sourceRoot, copy.relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (int e = errorOf(opened)) {
    if (e == ELOOP) {
      return failure(Problem::kUnsupportedFile,
                     "the source file \"" + ends.sourceShown + "\" became a symlink after the plan was made", e);
    }
    return callFailure(Problem::kUnreadable, "cannot open the source file", ends.sourceShown, e);
  }
  *source = std::move(*opened);
  if (kernel().fstat(source->get(), before) != 0 || !samePlannedState(*before, copy)) {
    return failure(Problem::kSourceChanged, "the source file \"" + ends.sourceShown + "\" changed after the plan was made");
  }
  return Done{};
}

// After the copy: the source gave exactly the planned bytes and kept its
// state while it was read.
Status checkCopiedSource(const FileCopy& copy, const CopyEnds& ends, const Fd& source, int64_t written,
                         bool signedSource) {
  if (copy.bytes == nullptr && static_cast<uint64_t>(written) > copy.size) {
    if (signedSource) {
      return failure(Problem::kLongerThanListed,
                     signedSourceProblem(ksnmanifest::fail(Problem::kLongerThanListed, ends.sourceShown,
                                                           "goes on past the " + std::to_string(copy.size) +
                                                               " bytes the signed manifest lists")));
    }
    return failure(Problem::kSourceChanged, "the source file \"" + ends.sourceShown + "\" grew while it was copied");
  }
  struct stat after;
  if ((copy.bytes == nullptr && (kernel().fstat(source.get(), &after) != 0 || !samePlannedState(after, copy))) ||
      static_cast<uint64_t>(written) != copy.size) {
    return failure(Problem::kSourceChanged, "the source file \"" + ends.sourceShown + "\" changed while it was copied");
  }
  return Done{};
}

// Gives the staged file the source's mode and last-write time and, when
// asked, makes it durable.
Status finishStagedFile(const FileCopy& copy, Fd* target, const struct timespec& accessed,
                        const std::string& stagedShown, bool syncData) {
  // Its size is the source's: the file was made empty, and the copy wrote
  // exactly that many bytes (checkCopiedSource).
  if (kernel().fchmod(target->get(), copy.mode & 07777) != 0) {
    return callFailure(Problem::kWriteFailed, "cannot set the mode of", stagedShown, errno);
  }
  const struct timespec times[2] = {accessed, {copy.modifiedSeconds, copy.modifiedNanoseconds}};
  if (kernel().futimens(target->get(), times) != 0) {
    return callFailure(Problem::kWriteFailed, "cannot set the last-write time of", stagedShown, errno);
  }
  if (syncData) {
    if (int e = retryOnInterrupt([&] { return kernel().fsync(target->get()); })) {
      return callFailure(Problem::kWriteFailed, "cannot make durable", stagedShown, e);
    }
  }
  if (int error = target->close()) return callFailure(Problem::kWriteFailed, "cannot write", stagedShown, error);
  return Done{};
}

}  // namespace

Status stageFile(const FileCopy& copy, const CopyEnds& ends, bool syncData, std::atomic<uint64_t>* bytesDone,
                 PlacedDigest* digest, bool signedSource) {
  const std::string& stagedShown = ends.stagedShown;
  Fd source;
  struct stat before {};
  before.st_atim = {copy.modifiedSeconds, copy.modifiedNanoseconds};
  if (copy.bytes == nullptr) {
    if (Status opened = openPlannedSource(copy, ends, &source, &before); !opened) return opened;
  }
  Result<Fd> created = openIn(ends.stagedFolder, ends.stagedName, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (int e = errorOf(created)) return callFailure(Problem::kWriteFailed, "cannot create the staged file", stagedShown, e);
  Fd target = std::move(*created);
  // A signed source's bytes, and a small file's, are hashed on their one way
  // through this process (a signed one with the hash its manifest lists); a
  // larger file of another source is copied in the kernel and measured
  // afterwards from the page cache.
  PlacedHasher hasher(signedSource ? HashKind::Blake2b : HashKind::Xxh3);
  int64_t written = 0;
  bool measured = true;
  if (copy.bytes != nullptr) {
    written = writeHeldBytes(*copy.bytes, target.get(), bytesDone, &hasher);
  } else {
    bool inProcess = signedSource || copy.size <= kCopiedInProcess;
    if (!inProcess) {
      written = copyInKernel(source.get(), target.get(), copy.size, bytesDone, &inProcess);
      measured = false;
    }
    if (inProcess) {
      written = copyData(source.get(), target.get(), copy.size, bytesDone, &hasher,
                         signedSource && copy.size >= kHashedBehindFrom);
      measured = true;
    }
  }
  if (written < 0) {
    return callFailure(Problem::kWriteFailed, "cannot copy \"" + ends.sourceShown + "\" to", stagedShown,
                       static_cast<int>(-written));
  }
  if (Status whole = checkCopiedSource(copy, ends, source, written, signedSource); !whole) return whole;
  if (measured) {
    *digest = hasher.finish();
  } else if (int e = measureOpenFile(target.get(), HashKind::Xxh3, digest, copy.size)) {
    return callFailure(Problem::kUnreadable, "cannot read back", stagedShown, e);
  }
  return finishStagedFile(copy, &target, before.st_atim, stagedShown, syncData);
}

namespace {

// One staging: the plan's copies handed out to a few threads, each staging
// one file at a time, while the calling thread reports progress.
class Staging {
 public:
  Staging(const Plan& plan, const Journal& journal, int targetRoot, bool syncEach,
          const RunOptions& options, std::chrono::steady_clock::time_point start,
          std::vector<PlacedDigest>* digests)
      : plan_(plan), journal_(journal), targetRoot_(targetRoot), syncEach_(syncEach), options_(options),
        start_(start), digests_(digests) {
    digests->assign(plan.copies.size(), {});
    std::size_t op = 0;
    for (const FileCopy& copy : plan.copies) {
      while (journal.ops[op].kind != OpKind::Put && journal.ops[op].kind != OpKind::Level) ++op;
      work_.push_back({&copy, &journal.ops[op++]});
    }
    // Runs of up to 64 files or 16 MiB: a folder of large files is copied
    // on several threads.
    runs_ = runsByFolder(
        work_.size(), [this](std::size_t i) { return folderOfRelative(work_[i].first->relative); },
        [this](std::size_t i) { return work_[i].first->size; }, 64, uint64_t{16} << 20);
  }

  // The first failure, if any (the other threads then start no new copy).
  Status run() {
    const unsigned workers = workersFor(runs_.size(), options_.workers);
    running_ = workers;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back([this] { work(); });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (running_ > 0) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        reportProgress();
        lock.lock();
      }
    }
    for (std::thread& t : threads) t.join();
    reportProgress();  // the last figures, also when the copies were done before the first look
    if (firstProblem_) return *firstProblem_;
    return Done{};
  }

 private:
  // Stages the copy `i`, measured against the manifest of a signed source.
  Status stageOne(std::size_t i, FolderCursor* folders) {
    const FileCopy& copy = *work_[i].first;
    const JournalOp& op = *work_[i].second;
    const Result<int> folder = folders->enter(folderOfRelative(copy.relative));
    if (int error = errorOf(folder)) {
      return callFailure(Problem::kWriteFailed, "cannot enter the target folder of", plan_.targetPathOf(copy.relative),
                         error);
    }
    PlacedDigest& digest = (*digests_)[i];
    const CopyEnds ends{plan_.sourceFolder->get(), plan_.sourcePathOf(copy.relative), *folder,
                        journal_.stagedName(op), journal_.stagedPath(op)};
    Status done = stageFile(copy, ends, syncEach_, &bytesDone_, &digest, plan_.manifest != nullptr);
    if (!done || plan_.manifest == nullptr) return done;
    const Status match = plan_.manifest->check(manifestPathOf(copy.relative), {digest.size, digest.hash}, ends.sourceShown);
    if (!match) return failure(match.failure().problem, signedSourceProblem(match.failure()));
    return Done{};
  }

  // Takes runs of one folder each until none is left or a copy failed.
  void work() {
    FolderCursor folders(targetRoot_);
    for (std::size_t run = next_.fetch_add(1); run < runs_.size() && !stop_.load(); run = next_.fetch_add(1)) {
      for (std::size_t i : runs_[run]) {
        if (stop_.load()) break;
        if (Status done = stageOne(i, &folders); !done) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!firstProblem_) firstProblem_ = done.failure();
          stop_ = true;
          break;
        }
        filesDone_.fetch_add(1);
        if (options_.checkpoint) options_.checkpoint("staged-" + std::to_string(i + 1));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_all();
  }

  void reportProgress() {
    if (!options_.progress) return;
    Progress p;
    p.filesDone = filesDone_.load();
    p.filesTotal = work_.size();
    p.bytesDone = bytesDone_.load();
    p.bytesTotal = plan_.bytesToCopy;
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    options_.progress(p);
  }

  const Plan& plan_;
  const Journal& journal_;
  const int targetRoot_;
  const bool syncEach_;
  const RunOptions& options_;
  const std::chrono::steady_clock::time_point start_;
  std::vector<PlacedDigest>* digests_;
  std::vector<std::pair<const FileCopy*, const JournalOp*>> work_;
  std::vector<std::vector<std::size_t>> runs_;  // of work_, by folder (parallel.h)
  std::atomic<std::size_t> next_{0};
  std::atomic<uint64_t> bytesDone_{0};
  std::atomic<uint64_t> filesDone_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards the first problem and the count of running threads
  std::condition_variable changed_;
  std::optional<Failure> firstProblem_;
  unsigned running_ = 0;
};

}  // namespace

Status stageFiles(const Plan& plan, const Journal& journal, int targetRoot, bool syncEach,
                       const RunOptions& options, std::chrono::steady_clock::time_point start,
                       std::vector<PlacedDigest>* digests) {
  Staging staging(plan, journal, targetRoot, syncEach, options, start, digests);
  return staging.run();
}

}  // namespace update
