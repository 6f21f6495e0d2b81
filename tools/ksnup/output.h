// What the ksnup tool prints: aligned "name: value" lines and tables for
// people, or JSON for scripts.
#ifndef KSNUP_TOOLS_KSNUP_OUTPUT_H_
#define KSNUP_TOOLS_KSNUP_OUTPUT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ksnuptool {

// The name of a return code, "UPRC_..." (or the number for an unknown one).
std::string returnCodeName(uint32_t code);
// A text as a JSON string literal.
std::string jsonString(const std::string& text);

class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  ~Output();
  bool json() const { return json_; }

  // One record of named values. `shown` is what people see when it differs
  // from the value (for example "(free)" for an empty lock holder).
  void beginObject();
  void field(const std::string& label, const std::string& key, const std::string& value,
             const std::string& shown = {});
  void numberField(const std::string& label, const std::string& key, uint64_t value,
                   const std::string& shown = {});
  void listField(const std::string& label, const std::string& key,
                 const std::vector<std::string>& values);
  void endObject();

  // A list of records: in JSON an array, for people a table of `columns`.
  void beginList(std::vector<std::pair<std::string, std::string>> columns);  // (label, key)
  void row(const std::vector<std::string>& values);
  void endList();

  // Reports the outcome of a call: 0 on UPRC_OK, else the code's name on
  // standard error and 1.
  int result(uint32_t code);

 private:
  struct Field {
    std::string label, key, json, shown;
  };
  bool json_;
  std::vector<Field> fields_;
  std::vector<std::pair<std::string, std::string>> columns_;
  std::vector<std::vector<std::string>> rows_;
  bool inList_ = false;
};

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_OUTPUT_H_
