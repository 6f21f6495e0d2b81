// The writers' queue: one turn at a time across open descriptions (so across
// threads and processes), the turn of a process that dies goes on, the file
// is private, and anything but a regular file at its name leaves the queue out.
#include "host/writer_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

TEST(WriterQueueTest, OneWriterAtATimeAndADeadHoldersTurnGoesOn) {
  ksntest::TempFolder folder;
  const std::string store = folder.path() + "/config.db";
  host::WriterQueue first = host::WriterQueue::open(store);
  host::WriterQueue second = host::WriterQueue::open(store);
  ASSERT_TRUE(first.usable());
  ASSERT_TRUE(second.usable());
  struct stat st;
  ASSERT_EQ(::stat((store + host::WriterQueue::kSuffix).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(first.enter());
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    entered = second.enter();
    second.leave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered) << "two writers had the turn at once";
  first.leave();
  waiter.join();
  EXPECT_TRUE(entered);

  // A child that takes the turn and dies with it: the kernel gives it on.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    host::WriterQueue own = host::WriterQueue::open(store);
    if (!own.enter()) _exit(1);
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(first.enter());
  first.leave();
}

// Writers that came one after another get their turns in that order, also
// when the one that just left asks again at once.
TEST(WriterQueueTest, TurnsGoInTheOrderTheWritersCame) {
  ksntest::TempFolder folder;
  const std::string store = folder.path() + "/config.db";
  host::WriterQueue first = host::WriterQueue::open(store);
  ASSERT_TRUE(first.enter());
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int w = 1; w <= 3; ++w) {
    waiters.emplace_back([&, w] {
      host::WriterQueue own = host::WriterQueue::open(store);
      if (!own.enter()) return;
      {
        std::lock_guard<std::mutex> hold(mutex);
        order.push_back(w);
      }
      own.leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // each one waiting before the next
  }
  first.leave();
  ASSERT_TRUE(first.enter());  // behind the three
  {
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
  first.leave();
  for (std::thread& t : waiters) t.join();
}

TEST(WriterQueueTest, OnlyARegularFileOfTheUsersOwnQueues) {
  ksntest::TempFolder folder;
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    bool usable;
    mode_t mode;  // of the file afterwards, when usable
  } cases[] = {
      {"nothing yet", [](const std::string&) {}, true, 0600},
      {"a file open to others", [](const std::string& p) {
         FILE* f = fopen(p.c_str(), "w");
         fclose(f);
         chmod(p.c_str(), 0666);
       }, true, 0600},
      {"a symbolic link", [](const std::string& p) { symlink("/tmp", p.c_str()); }, false, 0},
      {"a fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, false, 0},
      {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0700); }, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string store = folder.path() + "/store" + std::to_string(++n);
    const std::string side = store + host::WriterQueue::kSuffix;
    c.make(side);
    host::WriterQueue queue = host::WriterQueue::open(store);
    EXPECT_EQ(queue.usable(), c.usable);
    EXPECT_EQ(queue.enter(), c.usable);
    queue.leave();
    struct stat st;
    if (c.usable) {
      ASSERT_EQ(::lstat(side.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
  }
}

}  // namespace
