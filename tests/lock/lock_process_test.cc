// The update lock between processes: lock_peer programs load libksnup.so,
// from the build's own path or from copies elsewhere (another path is
// another program), and are driven line by line. Each test has its own
// configuration folder, which the peers inherit with the rest of the
// environment.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using ksntest::Peer;

std::string builtPeer() { return fs::canonical(ksntest::binDir() + "/lock_peer").string(); }

// A copy of the peer in `folder` (created as needed): another program.
std::string copyPeer(const std::string& folder) {
  fs::create_directories(folder);
  const fs::path copy = fs::path(folder) / "lock_peer";
  fs::copy_file(builtPeer(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return fs::canonical(copy).string();
}

struct Holder {
  unsigned long code = 0;
  unsigned long required = 0;
  std::string text;
};

Holder holderOf(Peer& peer, const std::string& command = "holder") {
  const std::string line = peer.ask(command);
  std::istringstream in(line);
  Holder h;
  in >> h.code >> h.required;
  const std::size_t second = line.find(' ', line.find(' ') + 1);
  if (second != std::string::npos) h.text = line.substr(second + 1);
  return h;
}

void quit(Peer& peer) {
  EXPECT_EQ(peer.ask("quit"), "bye");
  EXPECT_EQ(peer.wait(), 0);
}

class LockProcessTest : public ::testing::Test {
 protected:
  ksntest::TestEnvironment env;
  ksntest::TempFolder programs;
  const std::string self = builtPeer();
  const std::string other = copyPeer(programs.path() + "/other");
};

// Two processes of one executable are one program: both hold the lock. Only
// the process that took the lock gives it up when it ends; one that found it
// held by its path, or never asked, leaves it held for the other.
TEST_F(LockProcessTest, ProcessesOfOneExecutableShareTheLockAndOnlyItsTakerFreesItAtUnload) {
  struct Case {
    const char* name;
    bool secondAcquires;
    bool firstLeaves;
    bool freedByTheEnd;
  };
  const Case cases[] = {
      {"the one that took it leaves", true, true, true},
      {"the one that found it held leaves", true, false, false},
      {"one that never acquired leaves", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer first({self});
    Peer second({self});
    ASSERT_EQ(first.ask("acquire"), "1");
    if (c.secondAcquires) {
      EXPECT_EQ(second.ask("acquire"), "1");
    }
    EXPECT_EQ(holderOf(second).text, self);

    Peer& leaving = c.firstLeaves ? first : second;
    Peer& staying = c.firstLeaves ? second : first;
    quit(leaving);
    Holder after = holderOf(staying);
    EXPECT_EQ(after.code, 0u);
    EXPECT_EQ(after.text, c.freedByTheEnd ? "" : self);
    {
      Peer another({other});
      EXPECT_EQ(another.ask("acquire"), c.freedByTheEnd ? "1" : "0");
      EXPECT_EQ(another.ask("free"), c.freedByTheEnd ? "0" : "6008");
    }
    // An explicit free still frees for the path, whoever took it.
    EXPECT_EQ(staying.ask("free"), c.freedByTheEnd ? "6008" : "0");
  }
}

// The fault this guards against: while one process of a program holds the
// lock for a long piece of work, short commands of the same program come and
// go. Their ends must leave the lock whole, so a third program still cannot
// write an entry in the middle of the work.
TEST_F(LockProcessTest, AShortProcessOfTheHoldersProgramEndingKeepsOtherProgramsOut) {
  Peer longRun({self});
  ASSERT_EQ(longRun.ask("acquire"), "1");
  for (int i = 0; i < 2; ++i) {
    Peer shortCommand({self});
    EXPECT_EQ(holderOf(shortCommand).text, self);
    quit(shortCommand);
  }
  Peer writer({ksntest::binDir() + "/api_peer"});
  EXPECT_EQ(writer.ask("create\tHelp\tC:\\src\tC:\\dst"), "6007 0");
  EXPECT_EQ(holderOf(longRun).text, self);

  quit(longRun);
  EXPECT_EQ(writer.ask("create\tHelp\tC:\\src\tC:\\dst").substr(0, 2), "0 ");
}

TEST_F(LockProcessTest, AnotherProgramIsRefusedUntilTheHolderFreesTheLock) {
  Peer holder({self});
  Peer refused({other});
  ASSERT_EQ(holder.ask("acquire"), "1");
  EXPECT_EQ(refused.ask("acquire"), "0");
  EXPECT_EQ(refused.ask("free"), "6008");
  Holder seen = holderOf(refused);
  EXPECT_EQ(seen.code, 0u);
  EXPECT_EQ(seen.required, self.size() + 1);
  EXPECT_EQ(seen.text, self);

  EXPECT_EQ(holder.ask("free"), "0");
  EXPECT_EQ(refused.ask("acquire"), "1");
  EXPECT_EQ(holder.ask("acquire"), "0");
  EXPECT_EQ(holderOf(holder).text, other);
}

TEST_F(LockProcessTest, AnotherProgramsUnloadLeavesTheLockHeld) {
  Peer holder({self});
  ASSERT_EQ(holder.ask("acquire"), "1");
  {
    Peer visitor({other});
    EXPECT_EQ(visitor.ask("acquire"), "0");
    quit(visitor);
  }
  EXPECT_EQ(holderOf(holder).text, self);
  Peer late({other});
  EXPECT_EQ(late.ask("acquire"), "0");
}

// A holder that dies without its unload step leaves the lock held for as
// long as any process keeps the section open; once none does, it is free.
TEST_F(LockProcessTest, AKilledHolderKeepsTheLockWhileTheSectionIsOpen) {
  Peer keeper({other});
  // A peer answers only once the library is loaded: from here on the keeper
  // has the section open.
  ASSERT_EQ(holderOf(keeper).text, "");
  {
    Peer holder({self});
    ASSERT_EQ(holder.ask("acquire"), "1");
    holder.kill(SIGKILL);
  }
  EXPECT_EQ(keeper.ask("acquire"), "0");
  EXPECT_EQ(holderOf(keeper).text, self);
  {
    Peer late({copyPeer(programs.path() + "/late")});
    EXPECT_EQ(late.ask("acquire"), "0");
  }
  quit(keeper);

  Peer next({other});
  EXPECT_EQ(holderOf(next).text, "");
  EXPECT_EQ(next.ask("acquire"), "1");
}

// A later process of the killed holder's program did not take the lock, so
// its end leaves it held; freeing it on purpose still works.
TEST_F(LockProcessTest, TheSameProgramFreesTheLockOfAKilledHolderOnlyOnPurpose) {
  Peer keeper({other});
  // A peer answers only once the library is loaded: from here on the keeper
  // has the section open.
  ASSERT_EQ(holderOf(keeper).text, "");
  {
    Peer holder({self});
    ASSERT_EQ(holder.ask("acquire"), "1");
    holder.kill(SIGKILL);
  }
  {
    Peer successor({self});
    EXPECT_EQ(holderOf(successor).text, self);
    quit(successor);
  }
  EXPECT_EQ(keeper.ask("acquire"), "0");
  {
    Peer successor({self});
    EXPECT_EQ(successor.ask("free"), "0");
  }
  EXPECT_EQ(keeper.ask("acquire"), "1");
}

// A path over 511 bytes is recorded cut to 511, and still compares equal for
// every process of that executable.
TEST_F(LockProcessTest, ALongExecutablePathIsCutTo511Bytes) {
  std::string folder = programs.path();
  while (folder.size() <= 600) folder += "/" + std::string(100, 'd');
  const std::string longPath = copyPeer(folder);
  ASSERT_GT(longPath.size(), 511u);
  const std::string recorded = longPath.substr(0, 511);

  Peer first({longPath});
  Peer second({longPath});
  ASSERT_EQ(first.ask("acquire"), "1");
  Holder h = holderOf(second);
  EXPECT_EQ(h.code, 0u);
  EXPECT_EQ(h.required, 512u);
  EXPECT_EQ(h.text, recorded);
  Holder cut = holderOf(second, "holder 511");
  EXPECT_EQ(cut.code, 111u);
  EXPECT_EQ(cut.required, 512u);
  EXPECT_EQ(cut.text, recorded.substr(0, 510));

  EXPECT_EQ(second.ask("acquire"), "1");
  Peer outsider({self});
  EXPECT_EQ(outsider.ask("acquire"), "0");
  EXPECT_EQ(second.ask("free"), "0");
  EXPECT_EQ(outsider.ask("acquire"), "1");
}

// Without a section the library still loads and every program may write.
TEST_F(LockProcessTest, WithoutASectionEveryProgramGoesAhead) {
  fs::create_directories(env.configFolder());
  ksntest::writeFile(env.lockFolder(), "a plain file where the folder belongs");
  Peer first({self});
  Peer second({other});
  EXPECT_EQ(first.ask("acquire"), "1");
  EXPECT_EQ(second.ask("acquire"), "1");
  EXPECT_EQ(first.ask("free"), "6008");
  Holder h = holderOf(second);
  EXPECT_EQ(h.code, 0u);
  EXPECT_EQ(h.required, 1u);
  EXPECT_EQ(h.text, "");
  quit(first);
  quit(second);
  EXPECT_EQ(ksntest::readFile(env.lockFolder()), "a plain file where the folder belongs");
}

// The section follows the store, not the session: a program that sees
// another runtime folder, or none, still meets the same lock.
TEST_F(LockProcessTest, ProgramsWithDifferentRuntimeFoldersShareTheLock) {
  ksntest::TempFolder runtime;
  Peer holder({self});
  ASSERT_EQ(holder.ask("acquire"), "1");
  for (const char* runtimeDir : {static_cast<const char*>(nullptr), runtime.path().c_str()}) {
    SCOPED_TRACE(runtimeDir != nullptr ? runtimeDir : "unset");
    if (runtimeDir != nullptr)
      setenv("XDG_RUNTIME_DIR", runtimeDir, 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    Peer refused({other});
    EXPECT_EQ(refused.ask("acquire"), "0");
    EXPECT_EQ(holderOf(refused).text, self);
    EXPECT_EQ(refused.ask("state"), "1 ");
  }
}

// A section file shortened by any process of the user kills nobody, and
// the lock stays exclusive: neither a program that opens it next nor the
// holder itself may take it, until the lock is broken.
TEST_F(LockProcessTest, AShortenedSectionKillsNobodyAndRefusesEveryoneUntilBroken) {
  Peer holder({self});
  ASSERT_EQ(holder.ask("acquire"), "1");
  ASSERT_EQ(::truncate(env.lockPath().c_str(), 0), 0);
  Peer next({other});
  EXPECT_EQ(next.ask("acquire"), "0");
  EXPECT_EQ(holder.ask("acquire"), "0");
  EXPECT_EQ(holder.ask("free"), "6008");
  EXPECT_EQ(next.ask("state").substr(0, 2), "2 ");

  EXPECT_EQ(next.ask("break"), "1");
  EXPECT_EQ(holder.ask("state"), "1 ");
  EXPECT_EQ(next.ask("acquire"), "1");
  EXPECT_EQ(holder.ask("acquire"), "0");
  quit(holder);
  quit(next);
}

// A holder killed with SIGKILL keeps the lock while another process keeps
// the section open; breaking it is the way out.
TEST_F(LockProcessTest, BreakingFreesTheLockOfAKilledHolder) {
  Peer keeper({other});
  ASSERT_EQ(holderOf(keeper).text, "");
  {
    Peer holder({self});
    ASSERT_EQ(holder.ask("acquire"), "1");
    holder.kill(SIGKILL);
  }
  Peer breaker({copyPeer(programs.path() + "/breaker")});
  EXPECT_EQ(breaker.ask("acquire"), "0");
  EXPECT_EQ(breaker.ask("break"), "1");
  EXPECT_EQ(holderOf(keeper).text, "");
  EXPECT_EQ(keeper.ask("acquire"), "1");
  EXPECT_EQ(breaker.ask("acquire"), "0");
  quit(keeper);
  quit(breaker);
}

// Loading the library on a full file system used to end the program with
// SIGBUS; now it runs, unguarded, and says why.
TEST_F(LockProcessTest, AFullFileSystemLeavesProgramsRunningUnguarded) {
  ksntest::SmallFileSystem small(env.root() + "/config", "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::create_directories(env.configFolder());
  small.fill();
  Peer first({self});
  Peer second({other});
  const std::string state = first.ask("state");
  EXPECT_EQ(state.substr(0, 2), "0 ");
  EXPECT_NE(state.find("disk full"), std::string::npos) << state;
  EXPECT_EQ(first.ask("acquire"), "1");
  EXPECT_EQ(second.ask("acquire"), "1");
  quit(first);
  quit(second);
}

// Programs racing for the lock: whoever is told it holds the lock does hold
// it, alone, until it frees it.
TEST_F(LockProcessTest, RacingProgramsAreNeverBothToldTheyHoldTheLock) {
  constexpr int kPrograms = 4;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPrograms; ++i)
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{copyPeer(programs.path() + "/racer" + std::to_string(i))}));
  std::vector<std::string> answers(kPrograms);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPrograms; ++i)
    threads.emplace_back([&, i] { answers[i] = peers[i]->ask("race 3000"); });
  for (std::thread& t : threads) t.join();

  long totalWon = 0;
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    long won = -1, faults = -1;
    std::istringstream(answer) >> won >> faults;
    EXPECT_EQ(faults, 0);
    EXPECT_GE(won, 0);
    totalWon += won;
  }
  EXPECT_GT(totalWon, 0);
}

}  // namespace
