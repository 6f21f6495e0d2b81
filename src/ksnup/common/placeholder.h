// Placeholder substitution, shared by key templates and message texts: the
// first "%1" of a text is replaced, then the first "%2" of the result, so a
// "%2" brought in by the first insert is the one the second replaces.
#ifndef KSNUP_COMMON_PLACEHOLDER_H_
#define KSNUP_COMMON_PLACEHOLDER_H_

#include <string>
#include <string_view>

namespace ksnup {

// Replaces the first `placeholder` in `text` by `insert`, taken as it stands
// (its own "%" characters mean nothing); without one, `text` is unchanged.
inline void replaceFirst(std::string& text, std::string_view placeholder, std::string_view insert) {
  std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), insert);
}

}  // namespace ksnup

#endif  // KSNUP_COMMON_PLACEHOLDER_H_
