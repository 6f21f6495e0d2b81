// The shared context, failure reports and argument checks of the ksnup tool
// (see tool_context.h).
#include "tool_context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "ksncore/store_maintenance.h"
#include "ksnup/ksnup.h"
#include "text_table.h"

namespace ksnuptool {
namespace {

// Gathers a command's output in memory, turns return codes into messages, and checks arguments.
// Printed text waits in one string until flush writes it to standard output, while failures go to
// standard error at once. A failure that ends the run travels as a thrown CommandExit carrying the
// status. The argument checks call the same parsers that yield the values, so a text that passes
// the check also parses.
constexpr uint32_t kKnownAttributes =
    UPATTR_FILE_DRIVEN | UPATTR_PKG_DRIVEN | UPATTR_SUB_DIRECTORY | UPATTR_ONE_PASS | UPATTR_BACKLEVEL;

// Refuses empty text, signs and blanks, which valueOf relies on because it checks no characters
// itself.
bool allDigits(const std::string& text, bool hex) {
  if (text.empty()) return false;
  for (char c : text)
    if (!(c >= '0' && c <= '9') && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))
      return false;
  return true;
}

// The value of a digit string in `base`, false when it exceeds `limit`.
bool valueOf(const std::string& digits, unsigned base, uint64_t limit, uint64_t* value) {
  uint64_t v = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds capitals to small letters: 'D' becomes 'd', then 3 + 10 = 13.
    const unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
    // Checking after each digit keeps v within the limit before the next multiplication, so with
    // 32-bit limits the 64-bit value cannot wrap, however long the text.
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

}  // namespace

void Tool::print(const std::string& text) { output_ += text; }

void Tool::printJson(const Json& document) {
  // Every text went through textToJson, so the dump cannot meet invalid UTF-8.
  output_ += document.dump(2) + "\n";
}

void Tool::fail(const std::string& subject, uint32_t code) const {
  std::string message = subject + ": " + describeCode(code);
  if (code == UPRC_LOCKED_BY_OTHER) {
    // The holder may be gone by the time it is asked for; the message then goes without a name.
    const std::string holder = lockHolderName();
    if (!holder.empty()) message += "; held by " + displayText(holder);
  }
  if (code == UPRC_STORE_UNAVAILABLE) message += ": " + storeFailureText();
  failWith(message, code == UPRC_LOCKED_BY_OTHER ? kExitLocked : kExitFailed);
}

void Tool::failWith(const std::string& message, int status) const {
  reportFailure(message);
  // Output printed earlier stays in output_, so it can still be flushed after the throw.
  throw CommandExit{status};
}

void Tool::reportFailure(const std::string& message) const {
  std::fprintf(stderr, "ksnup: %s\n", message.c_str());
}

bool Tool::flush() {
  // Text written directly to std::cout goes out ahead of the gathered output.
  std::cout.flush();
  const bool written = std::fwrite(output_.data(), 1, output_.size(), stdout) == output_.size();
  output_.clear();
  // fwrite may only fill the stdio buffer, so a full disk can first show up at fflush.
  if (written && std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout.good()) return true;
  std::fprintf(stderr, "ksnup: the output could not be written: %s\n", std::strerror(errno));
  return false;
}

std::string describeCode(uint32_t code) {
  // "NAME: meaning" becomes "meaning (NAME, code)".
  const std::string text = ksnUP_ReturnCodeText(code);
  // Only the first ": " splits, so a meaning that contains another stays whole.
  const std::size_t colon = text.find(": ");
  if (colon == std::string::npos) return text + " (" + std::to_string(code) + ")";
  return text.substr(colon + 2) + " (" + text.substr(0, colon) + ", " + std::to_string(code) + ")";
}

std::string storeFailureText() {
  const ksncore::StoreFailure failure = ksncore::lastStoreFailure();
  if (failure.cause.empty())
    return displayText(ksncore::storeFilePath()) + ": the message log tells the cause";
  return displayText(failure.file) + ": " + displayText(failure.cause);
}

std::string lockHolderName() {
  std::string name(512, '\0');
  uint32_t required = 0;
  uint32_t code = ksnUP_GetLockHolderName(name.data(), static_cast<uint32_t>(name.size()), &required);
  // On overflow `required` holds the size needed, and the call is repeated once; if that fails
  // too, the name counts as unknown.
  if (code == UPRC_BUFFER_OVERFLOW) {
    name.assign(required, '\0');
    code = ksnUP_GetLockHolderName(name.data(), required, &required);
  }
  if (code != UPRC_OK) return {};
  // `required` counts the terminating NUL, which is dropped here; the test for zero keeps the
  // subtraction from wrapping.
  name.resize(required > 0 ? required - 1 : 0);
  return name;
}

bool parseEntryNumber(const std::string& text, uint32_t* number) {
  uint64_t value = 0;
  // Leading zeros pass, so "07" gives 7; "4294967297" is refused at its third digit, when 429
  // exceeds 99. `number` is written only on success.
  if (!allDigits(text, false) || !valueOf(text, 10, 99, &value) || value < 1) return false;
  *number = static_cast<uint32_t>(value);
  return true;
}

bool parseAttributesWord(const std::string& text, uint32_t* word, std::string* error) {
  // A bare "0x" is not taken as hexadecimal, and then fails the decimal check at its 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  uint64_t value = 0;
  if (!allDigits(digits, hex)) {
    *error = "'" + text + "' is not a number (decimal, or hexadecimal after 0x)";
    return false;
  }
  if (!valueOf(digits, hex ? 16 : 10, 0xFFFFFFFFu, &value)) {
    *error = "'" + text + "' is larger than 32 bits";
    return false;
  }
  // One unknown bit refuses the whole word; it is not masked off.
  if ((value & ~uint64_t{kKnownAttributes}) != 0) {
    char known[16];
    std::snprintf(known, sizeof known, "0x%X", kKnownAttributes);
    *error = "'" + text + "' sets bits that are no option (the options are " + known + ")";
    return false;
  }
  *word = static_cast<uint32_t>(value);
  return true;
}

bool parseOnOff(const std::string& text, bool* on) {
  // The comma operator stores the value first, then returns true.
  if (text == "on") return *on = true, true;
  if (text == "off") return *on = false, true;
  return false;
}

CLI::Validator entryNumberCheck() {
  // CLI11 takes an empty string as a pass and any other as the error message.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint32_t number = 0;
        if (parseEntryNumber(text, &number)) return {};
        return "'" + text + "' is not an entry number (1 to 99)";
      },
      "", "entry number");
}

CLI::Validator textLengthCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Counts bytes, not characters: a two-byte UTF-8 letter uses two of them.
        if (text.size() <= UPRC_MAX_TEXT_LENGTH) return {};
        return "the text is " + std::to_string(text.size()) + " bytes long; at most " +
               std::to_string(UPRC_MAX_TEXT_LENGTH) + " fit";
      },
      "", "text length");
}

CLI::Validator attributesCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint32_t word = 0;
        std::string error;
        return parseAttributesWord(text, &word, &error) ? std::string() : error;
      },
      "", "attributes word");
}

CLI::Validator onOffCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        bool on = false;
        return parseOnOff(text, &on) ? std::string() : "'" + text + "' is neither on nor off";
      },
      "", "on or off");
}

}  // namespace ksnuptool
