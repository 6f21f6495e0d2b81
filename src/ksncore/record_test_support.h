// Helpers of the trace and message log tests: splitting a record line into
// its fields and recognising its time stamp.
#ifndef KSNCORE_RECORD_TEST_SUPPORT_H_
#define KSNCORE_RECORD_TEST_SUPPORT_H_

#include <string>
#include <vector>

namespace recordtest {

inline std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// UTC ISO-8601 with milliseconds: "2024-05-07T09:41:03.127Z".
inline bool isUtcMillis(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace recordtest

#endif  // KSNCORE_RECORD_TEST_SUPPORT_H_
