// Test helpers of the engine tests: a message catalog of the tests' own
// texts and the messages the log holds.
#ifndef KSNUP_ENGINE_ENGINE_TEST_SUPPORT_H_
#define KSNUP_ENGINE_ENGINE_TEST_SUPPORT_H_

#include <stdlib.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace ksntest {

// Texts with markers around each insert, so a test sees exactly what went
// where.
inline void useTestCatalog(const TestEnvironment& env) {
  const std::string path = env.root() + "/catalog.txt";
  writeFile(path,
            "# the engine tests' own texts\n"
            "4250\tcannot create <%1>\n"
            "4251\tlevels differ <%1>\n"
            "4252\tmalformed level <%1>\n"
            "4253\tsource level unreadable <%1>\n"
            "4254\tcannot load <%1> error <%2>\n"
            "4255\tentry point missing <%1>\n"
            "9001\tfirst %1 then %2 and %1 again\n"
            "9002\tno placeholders\n"
            "9003\tinsert says %1\n"
            "9004\tsecond %2 before first %1\n"
            "9005\tinner %1 stays\n");
  setenv("KSN_MESSAGE_CATALOG", path.c_str(), 1);
}

struct LoggedMessage {
  std::string number;  // "-" for a ready text
  std::string text;
  bool operator==(const LoggedMessage&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LoggedMessage& m) {
  return out << "{" << m.number << ", \"" << m.text << "\"}";
}

// The number and text of every line of messages.log (the last two of its
// TAB-separated fields), oldest first.
inline std::vector<LoggedMessage> loggedMessages(const TestEnvironment& env) {
  std::vector<LoggedMessage> messages;
  for (const std::string& line : readLines(env.messageLogPath())) {
    std::size_t textTab = line.rfind('\t');
    std::size_t numberTab = textTab == std::string::npos || textTab == 0
                                ? std::string::npos
                                : line.rfind('\t', textTab - 1);
    if (numberTab == std::string::npos) continue;
    messages.push_back({line.substr(numberTab + 1, textTab - numberTab - 1),
                        line.substr(textTab + 1)});
  }
  return messages;
}

}  // namespace ksntest

#endif  // KSNUP_ENGINE_ENGINE_TEST_SUPPORT_H_
