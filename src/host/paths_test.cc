// Per-user folders: which XDG variables count, and the home folder that the
// password database gives when HOME does not, asked from many threads at
// once as the store does on every call.
#include "host/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets (or, for null, unsets) a variable for one test and puts it back after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string passwordHome() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

TEST(Paths, OnlyAnAbsoluteXdgVariableCounts) {
  ScopedVariable home("HOME", "/home/someone");
  const struct {
    const char* value;  // null: unset
    std::string folder;
  } cases[] = {
      {"/xdg/config", "/xdg/config/kestrin"},
      {"relative/config", "/home/someone/.config/kestrin"},
      {"", "/home/someone/.config/kestrin"},
      {nullptr, "/home/someone/.config/kestrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    ScopedVariable config("XDG_CONFIG_HOME", c.value);
    EXPECT_EQ(host::configFolder(), c.folder);
  }
}

// Without HOME every store call reads the password database; threads doing
// that at once must each get the whole, right folder (a thread sanitizer
// build also sees whether they share a record).
TEST(Paths, HomeFromThePasswordDatabaseInManyThreadsAtOnce) {
  ScopedVariable home("HOME", nullptr);
  ScopedVariable config("XDG_CONFIG_HOME", nullptr);
  const std::string expected = passwordHome() + "/.config/kestrin";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (host::configFolder() != expected) ++wrong;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(host::homeFolder(), passwordHome());
}

}  // namespace
