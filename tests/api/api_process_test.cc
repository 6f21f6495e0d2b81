// The C interface across programs and processes, through peer programs on
// the shared libksnup.so: the update lock between two executables, two
// processes of one executable sharing it, many processes and threads
// creating at once, getters seeing what another process wrote, a handle
// whose entry another process replaced, and a creation killed half-way
// leaving nothing behind.
//
// This test program does not load the library itself; a copy of the peer
// at another path stands for another program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, separator);) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

std::string join(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
  return line;
}

class ApiProcesses : public ::testing::Test {
 protected:
  ApiProcesses() {
    peer_ = ksntest::binDir() + "/api_peer";
    fs::create_directories(env_.root() + "/other");
    other_ = env_.root() + "/other/api_peer";
    fs::copy_file(peer_, other_);
    fs::permissions(other_, fs::perms::owner_all);
  }

  // "code handle" answers.
  static uint32_t handleOf(const std::string& answer) {
    std::vector<std::string> fields = split(answer, ' ');
    EXPECT_EQ(fields.size(), 2u) << answer;
    EXPECT_EQ(fields[0], "0") << answer;
    return fields.size() == 2 ? static_cast<uint32_t>(std::stoul(fields[1])) : 0;
  }

  // The stored values of every number that has a status, by a fresh peer.
  std::vector<std::vector<std::string>> storedEntries() {
    ksntest::Peer reader({peer_});
    std::vector<std::vector<std::string>> entries;
    for (int n = 1; n <= 99; ++n) {
      std::vector<std::string> fields = split(reader.ask("show\t" + std::to_string(n)), '\t');
      if (fields.empty() || fields[0] == "KSN_NOT_FOUND") break;
      entries.push_back(fields);
    }
    return entries;
  }

  ksntest::TestEnvironment env_;
  std::string peer_;
  std::string other_;
};

TEST_F(ApiProcesses, FreshLibraryCreatesNumberOneUnderHandleOne) {
  ksntest::Peer program({peer_});
  EXPECT_EQ(program.ask(join({"create", "Accounting", "S:\\acc", "C:\\acc"})), "0 1");
  EXPECT_EQ(program.ask("show\t1"),
            join({"KSN_IN_USE", "Accounting", "S:\\acc", "C:\\acc", "KSN_NEVER_UPDATED", "1", ""}));
}

TEST_F(ApiProcesses, GettersRunWhileAnotherProgramHoldsTheLockAndSettersDoNot) {
  ksntest::Peer program({peer_});
  ksntest::Peer other({other_});
  const uint32_t handle = handleOf(program.ask(join({"create", "mine", "S:\\m", "C:\\m"})));
  const std::string h = std::to_string(handle);
  ASSERT_EQ(program.ask("freelock"), "0");
  ASSERT_EQ(other.ask("acquire"), "1");

  // Readers are not held back ...
  EXPECT_EQ(program.ask("get\tdescription\t" + h), "0\tmine");
  EXPECT_EQ(program.ask("attributes\t" + h), "0 1");
  EXPECT_EQ(split(program.ask("open\t1"), ' ').at(0), "0");
  EXPECT_EQ(split(program.ask(join({"find", "S:\\m", "C:\\m", "1"})), ' ').at(0), "0");
  EXPECT_EQ(program.ask("holder"), "0\t" + other.ask("exe"));

  // ... every writer is refused before it looks at its arguments.
  const std::vector<std::string> writes = {
      join({"set", "description", h, "changed"}),
      join({"set", "source", h, "x"}),
      join({"set", "target", h, "x"}),
      join({"set", "callback", h, "x"}),
      join({"setattributes", h, "0"}),
      join({"add", h, "p"}),
      join({"remove", h, "p"}),
      join({"delete", h}),
      join({"set", "description", "0", "x"}),
      join({"delete", "0"}),
      join({"create", "d", "s", "t"}),
  };
  for (const std::string& write : writes)
    EXPECT_EQ(split(program.ask(write), ' ').at(0), "6007") << write;

  // The holder's writes are seen by the next read in the other program.
  const uint32_t theirs = handleOf(other.ask("open\t1"));
  ASSERT_EQ(other.ask(join({"set", "description", std::to_string(theirs), "from the holder"})),
            "0");
  EXPECT_EQ(program.ask("get\tdescription\t" + h), "0\tfrom the holder");
  EXPECT_EQ(split(program.ask("show\t1"), '\t').at(1), "from the holder");

  // Once it is free, a setter with a bad handle fails on the handle and
  // leaves this program holding the lock.
  ASSERT_EQ(other.ask("freelock"), "0");
  EXPECT_EQ(program.ask(join({"set", "description", "0", "x"})), "6");
  EXPECT_EQ(program.ask("holder"), "0\t" + program.ask("exe"));
  EXPECT_EQ(other.ask("acquire"), "0");
}

TEST_F(ApiProcesses, ProcessesOfOneExecutableShareTheLock) {
  ksntest::Peer first({peer_});
  ksntest::Peer second({peer_});
  ksntest::Peer other({other_});
  EXPECT_EQ(split(first.ask(join({"create", "a", "s", "t"})), ' ').at(0), "0");
  EXPECT_EQ(split(second.ask(join({"create", "b", "s", "t"})), ' ').at(0), "0");
  EXPECT_EQ(other.ask(join({"create", "c", "s", "t"})), "6007 0");
  EXPECT_EQ(storedEntries().size(), 2u);
}

// A program keeps entry 1 open while another program of the same executable
// deletes it and creates a new entry, which takes number 1 again: the first
// program's handle no longer names the entry it opened, so every call on it
// gives 6, and the new entry keeps exactly what its creator stored.
TEST_F(ApiProcesses, AHandleWhoseEntryAnotherProcessReplacedChangesNothing) {
  ksntest::Peer first({peer_});
  ksntest::Peer second({peer_});
  const std::string h =
      std::to_string(handleOf(first.ask(join({"create", "old", "S:\\old", "C:\\old"}))));
  ASSERT_EQ(first.ask(join({"add", h, "old.pkg"})), "0");

  const uint32_t theirs = handleOf(second.ask("open\t1"));
  ASSERT_EQ(second.ask("delete\t" + std::to_string(theirs)), "0");
  const std::string fresh =
      std::to_string(handleOf(second.ask(join({"create", "new", "S:\\new", "C:\\new"}))));
  ASSERT_EQ(second.ask(join({"add", fresh, "new.pkg"})), "0");
  const std::string stored = second.ask("show\t1");
  ASSERT_EQ(stored, join({"KSN_IN_USE", "new", "S:\\new", "C:\\new", "KSN_NEVER_UPDATED", "1", "",
                          "new.pkg"}));

  const std::vector<std::string> calls = {
      join({"get", "description", h}),  join({"get", "source", h}),
      join({"get", "target", h}),       join({"get", "callback", h}),
      join({"set", "description", h, "stale"}), join({"set", "source", h, "stale"}),
      join({"set", "target", h, "stale"}),      join({"set", "callback", h, "stale"}),
      join({"attributes", h}),          join({"setattributes", h, "16"}),
      join({"add", h, "stale.pkg"}),    join({"remove", h, "new.pkg"}),
      join({"delete", h}),
  };
  for (const std::string& call : calls) {
    const std::string answer = first.ask(call);
    EXPECT_EQ(answer.substr(0, answer.find_first_of(" \t")), "6") << call;
  }
  EXPECT_EQ(second.ask("show\t1"), stored);
  EXPECT_EQ(second.ask("get\tdescription\t" + fresh), "0\tnew");
}

// On a store that none of them has opened before, so they also meet while
// the store is set up.
TEST_F(ApiProcesses, ProcessesAndThreadsCreatingAtOnceNeverClaimTheSameNumber) {
  constexpr int kProcesses = 4, kThreads = 4, kPerThread = 6;  // 96 of the 99 numbers
  const std::string go = env_.root() + "/go";
  std::vector<ksntest::ProcessResult> results(kProcesses);
  std::vector<std::thread> launchers;
  for (int p = 0; p < kProcesses; ++p) {
    launchers.emplace_back([&, p] {
      results[p] = ksntest::runProcess({peer_, "race", std::to_string(kThreads),
                                        std::to_string(kPerThread), "p" + std::to_string(p), go});
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them all wait at the start
  ksntest::writeFile(go, "");
  for (std::thread& launcher : launchers) launcher.join();

  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(results[p].output, "ok " + std::to_string(kThreads * kPerThread) + "\n") << p;
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPerThread; ++i)
        expected.insert("p" + std::to_string(p) + "-" + std::to_string(t) + "-" +
                        std::to_string(i));
  }
  // A number claimed twice would hold one description for two creations.
  std::set<std::string> stored;
  for (const std::vector<std::string>& entry : storedEntries()) {
    EXPECT_EQ(entry.at(0), "KSN_IN_USE");
    EXPECT_TRUE(stored.insert(entry.at(1)).second) << entry.at(1) << " stored twice";
  }
  EXPECT_EQ(stored, expected);
}

// Whether the stored values of a number are those of one whole creation
// ("c-N", "src-N", "tgt-N" with package "pkg-N") or of one whole deletion.
std::string wholeness(const std::vector<std::string>& entry) {
  const std::string& status = entry.at(0);
  if (status == "KSN_AVAILABLE") {
    bool reset = entry.size() == 7 && entry[1].empty() && entry[2].empty() && entry[3].empty() &&
                 entry[4] == "KSN_NEVER_UPDATED" && entry[5] == "1" && entry[6].empty();
    return reset ? "" : "a deletion half done";
  }
  if (status != "KSN_IN_USE" || entry.size() < 7) return "unexpected status " + status;
  const std::string n = entry[1].substr(entry[1].find('-') + 1);
  bool whole = entry[1] == "c-" + n && entry[2] == "src-" + n && entry[3] == "tgt-" + n &&
               entry[4] == "KSN_NEVER_UPDATED" && entry[5] == "1" && entry[6].empty() &&
               (entry.size() == 7 || (entry.size() == 8 && entry[7] == "pkg-" + n));
  return whole ? "" : "a creation half done";
}

TEST_F(ApiProcesses, ACreationKilledHalfWayLeavesNothingBehind) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    {
      ksntest::Peer churner({peer_});
      ASSERT_EQ(churner.ask("churn\tc"), "started");
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + 23 * round));
      churner.kill(SIGKILL);
    }
    for (const std::vector<std::string>& entry : storedEntries()) {
      std::string fault = wholeness(entry);
      std::string shown;
      for (const std::string& field : entry) shown += field + "|";
      EXPECT_EQ(fault, "") << shown;
    }
  }
}

}  // namespace
