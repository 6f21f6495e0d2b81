// ConfigString: the string type of every configuration key and value.
//
// A narrow, length-counted text with two integer tags that the store may use
// for its own purposes. Comparison looks at the text only, and assignment
// keeps the target's second tag: values read from the store carry the store's
// tags, and a caller's variable keeps its own.
#ifndef KSNCORE_CONFIG_STRING_H_
#define KSNCORE_CONFIG_STRING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

struct ConfigString {
  std::string text;
  int32_t firstTag = 0;
  int32_t secondTag = 1;

  ConfigString() = default;
  // A null pointer gives the empty text.
  ConfigString(const char* s) : text(s ? s : "") {}  // NOLINT: implicit by design
  explicit ConfigString(std::string s) : text(std::move(s)) {}
  explicit ConfigString(std::string_view s) : text(s) {}
  ConfigString(const ConfigString&) = default;
  ConfigString(ConfigString&&) noexcept = default;

  ConfigString& operator=(const ConfigString& other) {
    if (this != &other) {
      text = other.text;
      firstTag = other.firstTag;
    }
    return *this;
  }
  ConfigString& operator=(ConfigString&& other) noexcept {
    if (this != &other) {
      text = std::move(other.text);
      firstTag = other.firstTag;
    }
    return *this;
  }

  const char* c_str() const { return text.c_str(); }
  std::size_t size() const { return text.size(); }
  bool empty() const { return text.empty(); }

  friend bool operator==(const ConfigString& a, const ConfigString& b) { return a.text == b.text; }
  friend bool operator==(const ConfigString& a, std::string_view b) { return a.text == b; }
};

#endif  // KSNCORE_CONFIG_STRING_H_
