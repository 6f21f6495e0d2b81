// Test helpers: a private per-user environment for each test, file helpers,
// and a way to run peer programs.
//
// TestEnvironment points every per-user folder (configuration store, lock
// section, message log, trace) at a fresh temporary folder and clears the
// switches the library reads, so a test sees a new user on a new machine.
#ifndef KSNUP_TESTS_SUPPORT_TEST_ENV_H_
#define KSNUP_TESTS_SUPPORT_TEST_ENV_H_

#include <string>
#include <vector>

namespace ksntest {

class TestEnvironment {
 public:
  TestEnvironment();
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  const std::string& root() const { return root_; }
  std::string configFolder() const { return root_ + "/config/kestrin"; }
  std::string stateFolder() const { return root_ + "/state/kestrin"; }
  std::string runtimeFolder() const { return root_ + "/runtime/kestrin"; }
  // The lock section lives beside the store, whatever XDG_RUNTIME_DIR says.
  std::string lockFolder() const { return configFolder() + "/run"; }
  std::string lockPath() const { return lockFolder() + "/KSNUP_SharedDataLock"; }
  std::string messageLogPath() const { return stateFolder() + "/messages.log"; }
  std::string storePath() const { return configFolder() + "/config.db"; }

 private:
  std::string root_;
};

// A fresh empty folder below the system's temporary folder, removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);  // empty when missing
void writeFile(const std::string& path, const std::string& contents);
std::vector<std::string> readLines(const std::string& path);
void removeTree(const std::string& path);

struct ProcessResult {
  int exitCode = -1;     // -1 when killed by a signal
  int signal = 0;
  std::string output;    // standard output
};
// Runs a program with arguments, the current environment, and `input` on its
// standard input; waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "");

// A run of the ksnup tool with its standard error kept apart from its
// standard output.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};
// The tool under test: KSNUP_TOOL_UNDER_TEST when set (CI points it at the
// installed one), else the build's.
std::string toolPath();
// Runs the tool with `args` and `input` on standard input in the folder
// `folder` (the current one when empty); standard error goes through a file
// in `scratch`, a folder of the test's own.
ToolRun runTool(const std::string& scratch, const std::vector<std::string>& args,
                const std::string& input = "", const std::string& folder = "");

// A running peer program with a pipe to its standard input and one from its
// standard output, for tests that drive it step by step.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv);
  ~Peer();  // closes its input and waits for it
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends one line and returns the peer's one-line answer (without the LF).
  std::string ask(const std::string& line);
  void kill(int signal);  // sends the signal and waits for the peer's end
  int wait();             // closes its input and returns its exit code
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// The folder of the build's programs (peer programs live there).
std::string binDir();

// A tmpfs of `size` (for example "64k") mounted at `path` (created as
// needed), for tests of a full file system; unmounted however the test ends.
// Puts this process (and the programs it starts from now on) in a mount
// namespace of its own, once, so a mount a test makes is gone when the test
// process ends, however it ends: killed by a timeout, a crash or SIGKILL.
// Mounts are then made and removed as usual. Does nothing where the
// namespace cannot be had (the scope objects still unmount).
void keepMountsPrivate();

// mounted() is false where mounting is not allowed (the test skips then).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // Writes into a filler file until the file system is full.
  void fill() const;

 private:
  std::string path_;
  bool mounted_ = false;
};

// Sets an environment variable for its lifetime and puts back what was
// there (KSN_STORE_CACHE for tests that need the cache on or off, whatever
// the suite runs with).
class EnvironmentSetting {
 public:
  EnvironmentSetting(const char* name, const char* value);
  ~EnvironmentSetting();
  EnvironmentSetting(const EnvironmentSetting&) = delete;
  EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadValue_ = false;
};

}  // namespace ksntest

#endif  // KSNUP_TESTS_SUPPORT_TEST_ENV_H_
