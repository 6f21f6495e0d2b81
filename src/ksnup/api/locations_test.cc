// currentLocations: each path with the variable or default that chose it,
// read afresh from the environment on every call.
#include "ksnup/locations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "host/section_file.h"
#include "support/test_env.h"

namespace {

// The expected choosers hold only while XDG_CONFIG_HOME and XDG_STATE_HOME are absolute and the
// reported paths lie below them; otherwise xdgChooser answers with its default text.
TEST(Locations, FollowTheVariablesOfAFreshUser) {
  ksntest::TestEnvironment env;
  const ksnup::Locations where = ksnup::currentLocations();
  EXPECT_EQ(where.store.path, env.storePath());
  EXPECT_EQ(where.store.chosenBy, "XDG_CONFIG_HOME");
  // Both sides come from the same function, so this checks that the path is passed on unchanged,
  // not which folder it lies in.
  EXPECT_EQ(where.lockSection.path, host::SectionFile::defaultPath());
  EXPECT_EQ(where.messageLog.path, env.messageLogPath());
  EXPECT_EQ(where.messageLog.chosenBy, "XDG_STATE_HOME");
  EXPECT_EQ(where.driveMap.path, env.configFolder() + "/drives");
  EXPECT_EQ(where.driveMap.chosenBy, "XDG_CONFIG_HOME");
  EXPECT_EQ(where.trace.path, "");
  EXPECT_EQ(where.messageCatalog.path, "");
  EXPECT_EQ(where.messageCatalog.chosenBy, "default (built in)");
}

TEST(Locations, TraceAndCatalogSwitchesAndDefaults) {
  ksntest::TestEnvironment env;
  struct Case {
    const char* trace;  // null: unset
    std::string tracePath, traceChooser;
  };
  // Unset, "0" and empty all mean off, exactly "1" picks trace.log in the state folder, and other
  // text is taken as the path itself.
  const Case cases[] = {
      {nullptr, "", "default (off: KSN_TRACE unset, empty or 0)"},
      {"0", "", "default (off: KSN_TRACE unset, empty or 0)"},
      {"", "", "default (off: KSN_TRACE unset, empty or 0)"},
      {"1", env.stateFolder() + "/trace.log", "KSN_TRACE=1 and XDG_STATE_HOME"},
      {"/var/tmp/t.log", "/var/tmp/t.log", "KSN_TRACE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace ? c.trace : "(unset)");
    if (c.trace) setenv("KSN_TRACE", c.trace, 1); else unsetenv("KSN_TRACE");
    const ksnup::Location trace = ksnup::currentLocations().trace;
    EXPECT_EQ(trace.path, c.tracePath);
    EXPECT_EQ(trace.chosenBy, c.traceChooser);
  }
  // The last case leaves a path in KSN_TRACE, which would otherwise carry over into later tests of
  // this process.
  unsetenv("KSN_TRACE");

  setenv("KSN_MESSAGE_CATALOG", "/etc/texts.txt", 1);
  EXPECT_EQ(ksnup::currentLocations().messageCatalog.path, "/etc/texts.txt");
  EXPECT_EQ(ksnup::currentLocations().messageCatalog.chosenBy, "KSN_MESSAGE_CATALOG");
  unsetenv("KSN_MESSAGE_CATALOG");

  // A relative XDG variable does not count: the home folder's default is used.
  const char* home = getenv("HOME");
  // Copied before HOME changes, since setenv may invalidate the text getenv returned; afterwards
  // `home` serves only as a null test.
  const std::string savedHome = home ? home : "";
  // Without a leading '/', absoluteVariable gives null, so the chooser becomes "default
  // (~/.config)".
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  setenv("HOME", env.root().c_str(), 1);
  // Must run while HOME still points at the test root; the result is kept and checked after HOME
  // is put back.
  const ksnup::Location store = ksnup::currentLocations().store;
  if (home) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
  EXPECT_EQ(store.path, env.root() + "/.config/kestrin/config.db");
  EXPECT_EQ(store.chosenBy, "default (~/.config)");
}

}  // namespace
