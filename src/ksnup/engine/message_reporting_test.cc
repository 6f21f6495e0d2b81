// Message reporting: the placeholder rule, which log service each function
// uses, and message boxes that record what they showed once closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ksncore/messages.h"
#include "ksnup/engine.h"
#include "ksnup/engine/engine_test_support.h"
#include "support/test_env.h"

namespace {

using ksntest::LoggedMessage;

// The environment belongs to one test, and SetUp installs the test catalog in it before the body
// runs, so a number such as 9001 finds its text. The log starts with the fixture and grows through
// the test.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ksntest::useTestCatalog(env_); }
  std::vector<LoggedMessage> logged() const { return ksntest::loggedMessages(env_); }

  ksntest::TestEnvironment env_;
};

TEST_F(MessagesTest, LoggingFunctionsFillTheFirstPlaceholdersOnly) {
  // Lambdas without captures convert to plain function pointers, which lets one table hold calls
  // with different parameter lists.
  struct Case {
    const char* title;
    int32_t (*log)();
    // The first field is the logged number. It is "-" for the functions that log a finished text,
    // since only logMessageNumber hands the number itself to the log.
    LoggedMessage expected;
  } cases[] = {
      {"by number, through the catalog", [] { return logMessageNumber(9001); },
       {"9001", "first %1 then %2 and %1 again"}},
      {"one insert: the first %1 only", [] { return logMessageWithInsert(9001, "A"); },
       {"-", "first A then %2 and %1 again"}},
      {"an insert's own % signs mean nothing", [] { return logMessageWithInsert(9003, "%1%2"); },
       {"-", "insert says %1%2"}},
      {"a text without %1 stays", [] { return logMessageWithInsert(9002, "A"); },
       {"-", "no placeholders"}},
      {"two inserts", [] { return logMessageWithTwoInserts(9001, "A", "B"); },
       {"-", "first A then B and %1 again"}},
      {"%2 ahead of %1", [] { return logMessageWithTwoInserts(9004, "A", "B"); },
       {"-", "second B before first A"}},
      {"a %2 in insert1 that stands first takes insert2",
       [] { return logMessageWithTwoInserts(9001, "A%2", "B"); },
       {"-", "first AB then %2 and %1 again"}},
      {"null inserts are empty texts", [] { return logMessageWithTwoInserts(9001, nullptr, nullptr); },
       {"-", "first  then  and %1 again"}},
      {"a ready text", [] { return logMessageText(ConfigString("ready %1 text")); },
       {"-", "ready %1 text"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.log(), 1) << c.title;
    // Calling back() on an empty vector is undefined, so the case must stop here when nothing was
    // logged.
    ASSERT_FALSE(logged().empty()) << c.title;
    EXPECT_EQ(logged().back(), c.expected) << c.title;
  }
  // The log is not cleared between cases, so an equal count proves one entry per call; comparing
  // only the last entry would miss a duplicate.
  EXPECT_EQ(logged().size(), std::size(cases));
}

TEST_F(MessagesTest, EachCallLoadsItsTextAfresh) {
  logMessageWithInsert(9003, "x");
  // The catalog file changes between two calls with the same number. A text kept from the first
  // call would give "insert says x" again.
  ksntest::writeFile(env_.root() + "/catalog.txt", "9003\tchanged %1\n");
  logMessageWithInsert(9003, "x");
  EXPECT_EQ(logged().back(), (LoggedMessage{"-", "changed x"}));
}

// A presenter that remembers what it showed and what the log held then.
struct Shown {
  void* owner = nullptr;
  std::string text;
  bool captionWasNull = false;
  uint32_t style = 0;
  std::size_t loggedWhileOpen = 0;
  // Must be set before the first box is shown, because the presenter dereferences it.
  const ksntest::TestEnvironment* env = nullptr;
};

// Runs inside showMessageBox, before showAndRecord reaches its logging step, so the log count
// taken here is the one while the box is open. The context is the pointer registered together with
// this function.
int32_t recordingPresenter(void* owner, const char* text, const char* caption, uint32_t style,
                           void* context) {
  auto* shown = static_cast<Shown*>(context);
  shown->owner = owner;
  shown->text = text;
  shown->captionWasNull = caption == nullptr;
  shown->style = style;
  shown->loggedWhileOpen = ksntest::loggedMessages(*shown->env).size();
  // The show functions must hand this button back unchanged, which the test compares with their
  // result.
  return KSN_IDRETRY;
}

TEST_F(MessagesTest, MessageBoxesShowThenRecordTheSameText) {
  struct Case {
    const char* title;
    // The reserved argument has no effect: one case passes 77, the others 0.
    int32_t (*show)(void* owner);
    std::string text;
  } cases[] = {
      {"one insert",
       [](void* owner) { return showMessageWithInsert(owner, 9001, 77, KSN_MB_RETRYCANCEL, "A"); },
       "first A then %2 and %1 again"},
      {"two inserts",
       [](void* owner) {
         // The null second insert becomes an empty text, which leaves two blanks between "then"
         // and "and".
         return showMessageWithTwoInserts(owner, 9001, 0, KSN_MB_RETRYCANCEL, "A", nullptr);
       },
       "first A then  and %1 again"},
      {"a message as the insert, its own %1 kept",
       [](void* owner) { return showMessageWithMessageInsert(owner, 9003, 0, KSN_MB_RETRYCANCEL, 9005); },
       "insert says inner %1 stays"},
      {"the text alone",
       [](void* owner) { return showMessageNumber(owner, 9001, 0, KSN_MB_RETRYCANCEL); },
       "first %1 then %2 and %1 again"},
  };
  Shown shown;
  shown.env = &env_;
  setMessageBoxPresenter(recordingPresenter, &shown);
  // Only the address matters, as a non-null owner that the presenter can be seen to receive.
  int owner = 0;
  for (const Case& c : cases) {
    const std::size_t before = logged().size();
    EXPECT_EQ(c.show(&owner), KSN_IDRETRY) << c.title;
    EXPECT_EQ(shown.owner, &owner) << c.title;
    EXPECT_EQ(shown.text, c.text) << c.title;
    EXPECT_TRUE(shown.captionWasNull) << c.title;
    EXPECT_EQ(shown.style, KSN_MB_RETRYCANCEL) << c.title;
    EXPECT_EQ(shown.loggedWhileOpen, before) << c.title << ": recorded while the box was open";
    ASSERT_EQ(logged().size(), before + 1) << c.title;
    EXPECT_EQ(logged().back(), (LoggedMessage{"-", c.text})) << c.title;
  }
  // The registration points at the local shown, so it is withdrawn before that object goes away.
  setMessageBoxPresenter(nullptr, nullptr);
}

}  // namespace
