// StoreTransaction: commit, rollback, nesting, the snapshot of a read scope,
// the separation of threads and processes, and a scope whose store is broken.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <vector>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "ksncore/configuration.h"
#include "store_fault_support.h"
#include "store_test_support.h"
#include "support/test_env.h"

namespace {

using storetest::DirectStore;
using storetest::read;

class StoreTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database exists before the test's own connection looks at it.
    ASSERT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
  }
  ksntest::TestEnvironment env_;
  PiBbIdentifierBasedKeyWord keyword_ = storetest::updateKeyword();
};

TEST_F(StoreTransactionTest, CommitPublishesAllWritesAtOnce) {
  DirectStore other(env_.storePath());
  {
    StoreTransaction transaction(StoreTransaction::kWrite);
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Source", "C:\\src"), 1);
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Target", "C:\\dst"), 1);
    EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "C:\\src");  // its own writes are seen
    EXPECT_EQ(other.value("UPDT.1.Source"), std::nullopt);       // others see none yet
    transaction.commit();
    EXPECT_EQ(other.value("UPDT.1.Source"), "C:\\src");
    EXPECT_EQ(other.value("UPDT.1.Target"), "C:\\dst");
  }
  EXPECT_EQ(read(keyword_, "UPDT.1.Target").text, "C:\\dst");
}

TEST_F(StoreTransactionTest, LeavingWithoutCommitRollsBack) {
  for (StoreTransaction::Kind kind : {StoreTransaction::kWrite, StoreTransaction::kRead}) {
    {
      StoreTransaction transaction(kind);
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_AVAILABLE"), 1);
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Description", "half done"), 1);
      EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_AVAILABLE");
    }
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
    EXPECT_EQ(read(keyword_, "UPDT.1.Description").text, "KSN_NOT_FOUND");
  }
  // An exception leaving the scope is a departure without commit too.
  try {
    StoreTransaction transaction(StoreTransaction::kWrite);
    keyword_.setAttributeValue("UPDT.1.Status", "KSN_AVAILABLE");
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
}

TEST_F(StoreTransactionTest, InnerScopesJoinTheOutermost) {
  DirectStore other(env_.storePath());
  {
    StoreTransaction outer(StoreTransaction::kWrite);
    {
      StoreTransaction inner(StoreTransaction::kWrite);
      keyword_.setAttributeValue("UPDT.1.Source", "inner");
      inner.commit();  // only the outermost commits
    }
    {
      StoreTransaction reader(StoreTransaction::kRead);  // a read scope may join a write one
      EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "inner");
    }
    EXPECT_EQ(other.value("UPDT.1.Source"), std::nullopt);
  }
  EXPECT_EQ(read(keyword_, "UPDT.1.Source").text, "KSN_NOT_FOUND");  // the outer one rolled back

  {
    StoreTransaction outer(StoreTransaction::kWrite);
    {
      StoreTransaction inner(StoreTransaction::kWrite);
      keyword_.setAttributeValue("UPDT.1.Source", "inner");
    }  // an inner scope left without commit leaves the decision to the outer
    keyword_.setAttributeValue("UPDT.1.Target", "outer");
    outer.commit();
  }
  EXPECT_EQ(other.value("UPDT.1.Source"), "inner");
  EXPECT_EQ(other.value("UPDT.1.Target"), "outer");

  // After the outermost scope, a new one begins afresh.
  {
    StoreTransaction again(StoreTransaction::kWrite);
    keyword_.setAttributeValue("UPDT.1.Target", "again");
  }
  EXPECT_EQ(other.value("UPDT.1.Target"), "outer");
}

TEST_F(StoreTransactionTest, ReadScopeSeesOneSnapshot) {
  DirectStore other(env_.storePath());
  {
    StoreTransaction transaction(StoreTransaction::kRead);
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
    other.put("UPDT.1.Status", "KSN_AVAILABLE");  // a writer elsewhere does not wait for us
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
    transaction.commit();
  }
  EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_AVAILABLE");
}

// Each thread's statements run in its own transaction: another thread sees
// none of its uncommitted writes, and its commit does not carry them along.
TEST_F(StoreTransactionTest, ThreadsNeverShareATransaction) {
  for (bool writerCommits : {false, true}) {
    SCOPED_TRACE(writerCommits ? "writer commits" : "writer rolls back");
    std::string key = writerCommits ? "UPDT.2.Status" : "UPDT.3.Status";
    std::latch written(1), checked(1);
    std::string seenByOther;
    std::thread writer([&] {
      PiBbIdentifierBasedKeyWord keyword = storetest::updateKeyword();
      StoreTransaction transaction(StoreTransaction::kWrite);
      keyword.setAttributeValue(key.c_str(), "KSN_IN_USE");
      written.count_down();
      checked.wait();
      if (writerCommits) transaction.commit();
    });
    std::thread reader([&] {
      PiBbIdentifierBasedKeyWord keyword = storetest::updateKeyword();
      written.wait();
      StoreTransaction transaction(StoreTransaction::kRead);
      seenByOther = read(keyword, key.c_str()).text;
      transaction.commit();
      checked.count_down();
    });
    writer.join();
    reader.join();
    EXPECT_EQ(seenByOther, "KSN_NOT_FOUND");
    EXPECT_EQ(read(keyword_, key.c_str()).text, writerCommits ? "KSN_IN_USE" : "KSN_NOT_FOUND");
  }
}

// A child of fork() inherits the parent's open scope but not its transaction:
// it works on a connection of its own, and leaving the inherited scope does
// nothing to the parent's transaction, which still commits whole.
TEST_F(StoreTransactionTest, ForkedChildLeavesTheParentsTransactionAlone) {
  DirectStore other(env_.storePath());
  int childCode = 0;
  auto inScope = [&]() -> pid_t {
    StoreTransaction transaction(StoreTransaction::kWrite);
    keyword_.setAttributeValue("UPDT.4.Status", "KSN_IN_USE");
    pid_t pid = fork();
    if (pid == 0) {
      // Still inside the parent's scope, yet not in its transaction.
      if (read(keyword_, "UPDT.4.Status").text != "KSN_NOT_FOUND") childCode |= 1;
      StoreTransaction own(StoreTransaction::kRead);  // outermost for the child
      if (read(keyword_, "UPDT.1.Status").text != "KSN_IN_USE") childCode |= 2;
      own.commit();
      return 0;  // the child leaves the parent's scope here
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    keyword_.setAttributeValue("UPDT.4.Source", "after child");
    transaction.commit();
    return pid;
  };
  if (inScope() == 0) {
    if (read(keyword_, "UPDT.4.Status").text != "KSN_NOT_FOUND") childCode |= 4;
    _exit(childCode);
  }
  EXPECT_EQ(other.value("UPDT.4.Status"), "KSN_IN_USE");
  EXPECT_EQ(other.value("UPDT.4.Source"), "after child");
}

// A scope that cannot begin (the store is broken) does nothing, and the
// writes inside it are dropped even if the store heals meanwhile, so that
// they never land one by one outside their transaction.
TEST_F(StoreTransactionTest, ScopeThatCannotBeginDropsItsWrites) {
  ksntest::TempFolder elsewhere;
  ksntest::writeFile(elsewhere.path() + "/kestrin", "a file, not a folder");
  setenv("XDG_CONFIG_HOME", elsewhere.path().c_str(), 1);
  {
    StoreTransaction transaction(StoreTransaction::kWrite);
    {
      StoreTransaction inner(StoreTransaction::kWrite);
      EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "x"), 0);
    }
    ksntest::removeTree(elsewhere.path() + "/kestrin");
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_AVAILABLE"), 0);
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_NOT_FOUND");
    transaction.commit();
  }
  EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_AVAILABLE"), 1);
  EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_AVAILABLE");
  EXPECT_EQ(storetest::storeLogLines(env_).size(), 1u);  // the failed open, once
}

// failed() is what the C interface's frame asks: did the store let down a
// read or write of this scope? A scope that asked nothing never failed.
TEST_F(StoreTransactionTest, FailedTellsWhetherAReadOrWriteOfTheScopeMissedTheStore) {
  ksntest::TempFolder elsewhere;
  const std::string healthy = env_.root() + "/config";
  const std::string broken = elsewhere.path();  // its kestrin folder is a file
  ksntest::writeFile(broken + "/kestrin", "a file, not a folder");
  const struct {
    const char* name;
    const std::string& home;
    bool reads, writes, expected;
  } cases[] = {
      {"healthy, read and write", healthy, true, true, false},
      {"broken, nothing asked", broken, false, false, false},
      {"broken, a read", broken, true, false, true},
      {"broken, a write", broken, false, true, true},
      {"healthy again, a read", healthy, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("XDG_CONFIG_HOME", c.home.c_str(), 1);
    for (StoreTransaction::Kind kind : {StoreTransaction::kWrite, StoreTransaction::kRead}) {
      StoreTransaction outer(kind);
      {
        StoreTransaction inner(StoreTransaction::kRead);  // joins, and answers for the whole
        if (c.reads) read(keyword_, "UPDT.1.Status");
        EXPECT_EQ(inner.failed(), c.expected && c.reads);
      }
      if (c.writes) keyword_.setAttributeValue("UPDT.1.Source", "x");
      EXPECT_EQ(outer.failed(), c.expected);
      outer.commit();
      EXPECT_EQ(outer.failed(), c.expected);
    }
  }
}

// A commit that cannot be written counts as a failure of the scope, and
// its writes are gone.
TEST_F(StoreTransactionTest, FailedCommitIsAFailureOfTheScope) {
  {
    StoreTransaction transaction(StoreTransaction::kWrite);
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_AVAILABLE"), 1);
    EXPECT_FALSE(transaction.failed());
    storetest::FailingWrites failing(EIO);
    transaction.commit();
    EXPECT_TRUE(transaction.failed());
  }
  EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
  StoreTransaction next(StoreTransaction::kRead);
  read(keyword_, "UPDT.1.Status");
  EXPECT_FALSE(next.failed());
}

#ifndef NDEBUG
TEST_F(StoreTransactionTest, WriteScopeInsideAReadScopeIsAProgrammingFault) {
  EXPECT_DEATH(
      {
        StoreTransaction outer(StoreTransaction::kRead);
        StoreTransaction inner(StoreTransaction::kWrite);
      },
      "write transaction cannot be nested");
}
#endif

// A store held exclusively by another program: the write scope waits out the
// busy timeout once at its start, then every statement inside it gives up at
// once (a read gives the default) instead of waiting its own timeout.
TEST(StoreTransactionBusyTest, AScopeThatCannotBeginCostsOneBusyTimeoutInAll) {
  ksntest::TestEnvironment env_;
  PiBbIdentifierBasedKeyWord keyword_ = storetest::updateKeyword();
  // The store is made by a thread of its own, so that no connection of the
  // library is open when the other program takes it.
  std::thread([&] {
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_IN_USE"), 1);
  }).join();
  storetest::ExclusiveHolder holder(env_.storePath());

  std::promise<std::vector<std::string>> values;
  std::future<std::vector<std::string>> answer = values.get_future();
  std::thread caller([&] {
    // A thread of its own: a connection that never saw the store unlocked.
    StoreTransaction transaction(StoreTransaction::kWrite);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(read(keyword_, "UPDT.1.Status").text);
    EXPECT_EQ(keyword_.setAttributeValue("UPDT.1.Status", "KSN_AVAILABLE"), 0);
    transaction.commit();
    values.set_value(seen);
  });
  // Five reads and a write each waiting a timeout would take a minute.
  const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  holder.release();
  caller.join();
  ASSERT_TRUE(answered) << "the scope's statements each waited out the busy timeout";
  EXPECT_EQ(answer.get(), std::vector<std::string>(5, "KSN_NOT_FOUND"));
  std::thread([&] {  // nothing was written
    EXPECT_EQ(read(keyword_, "UPDT.1.Status").text, "KSN_IN_USE");
  }).join();
}

}  // namespace
