// The queue that the writers of one store wait in, one after another.
//
// SQLite lets a writer that finds the store's write lock taken sleep and try
// again; with several programs writing at once, one of them can lose every
// try for a long time. So a writer first takes an open-file-description
// write lock on a small file beside the store (the store's own name with
// "-writers"), waiting for it in the kernel, and only then asks SQLite for
// the write lock, which the writer before it has just given up. The file
// holds nothing; only its lock counts. A process that dies drops its lock
// with its last descriptor of the file, so a crash never blocks the queue.
//
// Readers never take the lock, and a writer takes it only while it holds no
// lock of the store, so no reader or writer can wait on a holder that waits
// on it. The file is made with mode 0600 like the store; anything else than
// a regular file the user owns at its name leaves the queue out, and the
// writers fall back on SQLite's own waiting.
#ifndef KSNUP_HOST_WRITER_QUEUE_H_
#define KSNUP_HOST_WRITER_QUEUE_H_

#include <string>

#include "host/file_io.h"

namespace host {

class WriterQueue {
 public:
  WriterQueue() = default;
  // The queue of the store at `storePath`; one that cannot be used (see
  // above) takes no part: enter() then waits for nothing.
  static WriterQueue open(const std::string& storePath);

  // Waits for this writer's turn; false when no turn was taken (no queue,
  // or the lock failed): the writer goes on without it.
  bool enter();
  // Gives the turn to the next writer; nothing when none was taken.
  void leave();
  bool usable() const { return file_.valid(); }
  bool entered() const { return entered_; }

  // The suffix of the queue file's name.
  static constexpr const char* kSuffix = "-writers";

 private:
  FileDescriptor file_;
  bool entered_ = false;
  long slot_ = 0;  // the lock byte of this writer's ticket while entered
};

}  // namespace host

#endif  // KSNUP_HOST_WRITER_QUEUE_H_
