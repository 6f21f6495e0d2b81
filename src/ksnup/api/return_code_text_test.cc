// ksnUP_ReturnCodeText: every code the library returns has its own text that
// starts with the code's macro name, any other code a text without a name,
// and the call is traced with the text it gave.
#include <set>
#include <string>

#include "ksnup/api/api_test_support.h"

namespace ksnup::test {
namespace {

#define CODE(name) {name, #name}
struct NamedCode {
  uint32_t code;
  const char* name;
};
const NamedCode kCodes[] = {
    CODE(UPRC_OK),
    CODE(UPRC_INVALID_HANDLE),
    CODE(UPRC_NOT_ENOUGH_MEMORY),
    CODE(UPRC_BUFFER_OVERFLOW),
    CODE(UPRC_INVALID_POINTER),
    CODE(UPRC_ENTRY_NOT_FOUND),
    CODE(UPRC_INVALID_SEARCH_START),
    CODE(UPRC_PACKAGE_NOT_FOUND),
    CODE(UPRC_INVALID_ENTRY_INDEX),
    CODE(UPRC_NO_FREE_ENTRY),
    CODE(UPRC_PACKAGE_LIST_FULL),
    CODE(UPRC_STRING_TOO_LONG),
    CODE(UPRC_LOCKED_BY_OTHER),
    CODE(UPRC_NOT_LOCK_HOLDER),
    CODE(UPRC_STORE_UNAVAILABLE),
};
#undef CODE

using ReturnCodeText = ApiTest;

TEST_F(ReturnCodeText, EveryCodeHasItsOwnNamedTextAndOthersNone) {
  std::set<std::string> texts;
  for (const NamedCode& c : kCodes) {
    SCOPED_TRACE(c.name);
    const std::string text = ksnUP_ReturnCodeText(c.code);
    EXPECT_EQ(text.rfind(std::string(c.name) + ": ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string(c.name).size() + 2);
    EXPECT_TRUE(texts.insert(text).second) << "shared text " << text;
    // The same static text on every call.
    EXPECT_EQ(ksnUP_ReturnCodeText(c.code), ksnUP_ReturnCodeText(c.code));
  }
  EXPECT_EQ(std::string(ksnUP_ReturnCodeText(UPRC_STORE_UNAVAILABLE)),
            "UPRC_STORE_UNAVAILABLE: the configuration store could not be read or written; "
            "nothing was changed");
  for (uint32_t unknown : {1u, 7u, 110u, 5999u, 6010u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(unknown);
    ASSERT_NE(ksnUP_ReturnCodeText(unknown), nullptr);
    EXPECT_EQ(std::string(ksnUP_ReturnCodeText(unknown)), "unknown return code");
  }
}

TEST_F(ReturnCodeText, TracesTheTextItGives) {
  traceOn();
  ksnUP_ReturnCodeText(UPRC_ENTRY_NOT_FOUND);
  ksnUP_ReturnCodeText(12345);
  EXPECT_EQ(readTrace(tracePath()),
            (std::vector<TraceRecord>{entryRecord(20),
                                      exitRecord(20, "UPRC_ENTRY_NOT_FOUND: no such entry"),
                                      entryRecord(20), exitRecord(20, "unknown return code")}));
}

}  // namespace
}  // namespace ksnup::test
