/*
 * Gives the tests a throwaway environment and the means to run other programs in it.
 * TestEnvironment points the XDG variables at a fresh temporary folder, and since children inherit
 * the environment, it has to exist before a program that should use that folder is started. Both
 * runProcess (one run, all output collected) and Peer (a line-by-line dialogue) start their child
 * through spawnWithPipes, and runTool builds on runProcess. The destructors undo mounts, remove
 * folders, restore single settings and reap peers.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ksntest {
namespace fs = std::filesystem;

namespace {

std::string makeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "ksnup-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The pointers refer into the strings of argv, so the result is usable only while argv lives
// unchanged. The closing null is what execv needs to find the end.
std::vector<char*> toArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a program with a pipe to its standard input and one from its
// standard output. The pipes are close-on-exec, so a program started later
// does not keep an earlier one's pipes open (which would hide the end of its
// input from it).
pid_t spawnWithPipes(const std::vector<std::string>& argv, int* toChild, int* fromChild) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the new descriptor, so 0 and 1 survive the exec while the
    // original pipe ends close by themselves.
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> args = toArgv(argv);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and the caller sees exit code 127.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held out[1], reading the child's
  // output would never reach the end.
  close(in[0]);
  close(out[1]);
  *toChild = in[1];
  *fromChild = out[0];
  return pid;
}

}  // namespace

TestEnvironment::TestEnvironment() : root_(makeTempFolder()) {
  setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
  fs::create_directories(root_ + "/runtime");
  // create_directories leaves the mode to the umask, so it is set to 0700 explicitly, as a runtime
  // folder must belong to its user alone.
  fs::permissions(root_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  unsetenv("KSN_TRACE");
  unsetenv("KSN_ACP");
  unsetenv("KSN_MESSAGE_CATALOG");
}

TestEnvironment::~TestEnvironment() { removeTree(root_); }

TempFolder::TempFolder() : path_(makeTempFolder()) {}
TempFolder::~TempFolder() { removeTree(path_); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input) {
  int toChild = -1, fromChild = -1;
  pid_t pid = spawnWithPipes(argv, &toChild, &fromChild);
  if (!input.empty() && write(toChild, input.data(), input.size()) < 0) {
    // the program may have ended without reading; its status tells
  }
  close(toChild);
  ProcessResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(fromChild, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fromChild);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two applies, so the other field keeps its initial value.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Peer::Peer(const std::vector<std::string>& argv) { pid_ = spawnWithPipes(argv, &toPeer_, &fromPeer_); }

Peer::~Peer() {
  if (!ended_) wait();
  if (fromPeer_ >= 0) close(fromPeer_);
}

// Reads byte by byte, so nothing after the newline is taken from the pipe and a later call starts
// at the next answer. If the peer ends in mid-line, the partial text is returned.
std::string Peer::ask(const std::string& line) {
  std::string request = line + "\n";
  if (write(toPeer_, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return "<write failed>";
  std::string answer;
  char c;
  for (;;) {
    ssize_t n = read(fromPeer_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer.empty() ? "<peer ended>" : answer;
    if (c == '\n') return answer;
    answer.push_back(c);
  }
}

void Peer::kill(int signal) {
  ::kill(pid_, signal);
  wait();
}

// Closing the input comes first, because a peer that reads until end of input would otherwise
// never exit and waitpid would block. Later calls return the saved status; -1 means a signal ended
// the peer.
int Peer::wait() {
  if (toPeer_ >= 0) {
    close(toPeer_);
    toPeer_ = -1;
  }
  if (!ended_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string binDir() {
  const char* dir = getenv("KSNUP_TEST_BIN_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  return fs::path(self).parent_path().string();
}

void keepMountsPrivate() {
  // The static initializer runs once per process, so further small file systems reuse the same
  // private namespace.
  static const bool done = [] {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Without this, mounts would still travel to the namespace they came from.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)done;
}

SmallFileSystem::SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
  keepMountsPrivate();
  fs::create_directories(path_);
  const std::string options = "size=" + size + ",mode=0700";
  mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // A lazy unmount succeeds even while some process still has files open there.
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

// Writes until the file system refuses more; a size of "64k" takes at most 16 chunks. The file
// stays, so the space remains used.
void SmallFileSystem::fill() const {
  int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string chunk(4096, 'f');
  while (fd >= 0 && write(fd, chunk.data(), chunk.size()) > 0) {
  }
  if (fd >= 0) close(fd);
}

EnvironmentSetting::EnvironmentSetting(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv, which may invalidate getenv's pointer. The flag tells
  // an unset variable from one set to empty.
  if (const char* old = getenv(name)) {
    old_ = old;
    hadValue_ = true;
  }
  setenv(name, value, 1);
}

EnvironmentSetting::~EnvironmentSetting() {
  if (hadValue_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string toolPath() {
  const char* chosen = std::getenv("KSNUP_TOOL_UNDER_TEST");
  return chosen != nullptr && *chosen != '\0' ? chosen : binDir() + "/ksnup";
}

ToolRun runTool(const std::string& scratch, const std::vector<std::string>& args,
                const std::string& input, const std::string& folder) {
  const std::string errors = scratch + "/stderr.txt";
  // After the script, sh takes toolPath() as $0, folder as $1 and errors as $2; shift 2 leaves
  // just the tool's arguments in "$@". An empty folder skips the cd, and a failed cd gives 125.
  // With exec the tool replaces the shell, so the exit code is its own.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "d=$1; f=$2; shift 2; [ -z \"$d\" ] || cd \"$d\" || exit 125; "
                                   "exec \"$0\" \"$@\" 2>\"$f\"",
                                   toolPath(), folder, errors};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = runProcess(argv, input);
  return {result.exitCode, result.output, readFile(errors)};
}

}  // namespace ksntest
