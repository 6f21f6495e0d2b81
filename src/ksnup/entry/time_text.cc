// The display text of an entry's last update time (see time_text.h), and
// PiUpEntry::getTimeText, which gives message 4228 for an entry that was
// never updated and the local time of the stored count otherwise.
#include "ksnup/entry/time_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "ksncore/messages.h"
#include "ksnup/common/message_numbers.h"
#include "ksnup/common/product.h"
#include "ksnup/update_entry.h"

namespace ksnup {
namespace {

bool isAtolSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t parseTimeCount(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (isAtolSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulate the magnitude in 64 bits and stop growing it once it is past
  // the 32-bit range, so no digit count can overflow anything.
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (*p - '0');
  }
  if (negative) return magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

void formatLocalTime(int64_t seconds, char* out, std::size_t size) {
  // time_t is 64 bits on every host we build for, so the count fits.
  static_assert(sizeof(std::time_t) >= sizeof(int64_t), "time_t must hold a 64-bit count");
  const std::time_t moment = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&moment, &local) != nullptr && std::strftime(out, size, "%c", &local) != 0) {
    return;
  }
  // A year beyond what the calendar conversion holds, or a locale whose text
  // overflows the buffer: show the stored count rather than nothing or garbage.
  char* end = std::to_chars(out, out + size - 1, seconds).ptr;
  *end = '\0';
}

}  // namespace ksnup

const char* PiUpEntry::getTimeText() {
  const ConfigString time = getTime();
  if (time == neverUpdatedText) {
    const MessageCatalog catalog{ConfigString(ksnup::kMessageLibrary)};
    const ConfigString text = catalog.loadText(ksnup::kMessageNeverUpdated);
    const std::size_t length = std::min(std::strlen(text.c_str()), sizeof timeText_ - 1);
    std::memcpy(timeText_, text.c_str(), length);
    timeText_[length] = '\0';
  } else {
    ksnup::formatLocalTime(ksnup::parseTimeCount(time.c_str()), timeText_, sizeof timeText_);
  }
  return timeText_;
}
