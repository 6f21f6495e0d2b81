// What every command group of the ksnup tool shares: the exit statuses, the
// run's context (--json, the output), one-line failure reports, and the strict
// checks of arguments that CLI11 runs before a command does anything.
//
// Exit statuses (ksnup(1) lists them too):
//   0  success
//   1  a call failed (the message names the entry and the code in words), or
//      the output could not be written
//   2  misuse: unknown command or option, a missing or extra argument, a
//      number or text out of range; nothing was changed
//   3  the update lock is held by another program; nothing was changed
//   4  (update) some entries failed
//   5  (update) a callback vetoed the update
//   6  (verify) a file of the target differs from what the last update put there
//   7  (check, import --check, with --exit-code) something would change
#ifndef KSNUP_TOOLS_KSNUP_TOOL_CONTEXT_H_
#define KSNUP_TOOLS_KSNUP_TOOL_CONTEXT_H_

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "text_json.h"

namespace ksnuptool {

enum ExitStatus : int {
  kExitSuccess = 0,
  kExitFailed = 1,
  kExitMisuse = 2,
  kExitLocked = 3,
  kExitEntriesFailed = 4,  // reserved for the update commands
  kExitVetoed = 5,         // reserved for the update commands
  kExitTargetDiffers = 6,  // verify: the target is not what the updates put there
  kExitWouldChange = 7,    // check/import --check --exit-code: something is pending
};

// Thrown by a command to end the run with a status once its message is out.
struct CommandExit {
  int status;
};

// The run of one command.
class Tool {
 public:
  bool json = false;  // --json: results as JSON on standard output

  // Appends to standard output (written, and checked, when the run ends).
  void print(const std::string& text);
  // One JSON document and a line end.
  void printJson(const Json& document);

  // Reports a failed call on standard error, e.g.
  //   ksnup: entry 7: no such entry (UPRC_ENTRY_NOT_FOUND, 6000)
  // and ends the run: status 3 for UPRC_LOCKED_BY_OTHER (naming the holder),
  // 1 for any other code; UPRC_STORE_UNAVAILABLE adds the store's file and
  // the cause (storeFailureText). `subject` is "entry 7", "create", ...
  [[noreturn]] void fail(const std::string& subject, uint32_t code) const;
  // Reports a failure that is not a return code and ends the run with `status`.
  [[noreturn]] void failWith(const std::string& message, int status = kExitFailed) const;
  // Reports one failure on standard error ("ksnup: entry 3: ...") and lets the
  // command go on, for a run that reports several.
  void reportFailure(const std::string& message) const;

  // Writes what was printed; false (with a message) when it could not be written.
  bool flush();

 private:
  std::string output_;
};

// "no such entry (UPRC_ENTRY_NOT_FOUND, 6000)": a code in words.
std::string describeCode(uint32_t code);

// "FILE: CAUSE" of the last store failure this run met, e.g.
// "/home/u/.config/kestrin/config.db: disk full".
std::string storeFailureText();

// The lock holder's program path, empty when the lock is free.
std::string lockHolderName();

// Strict parsing: digits only, no sign, no blanks, no trailing text; a value
// out of range is refused, never cut or wrapped.
bool parseEntryNumber(const std::string& text, uint32_t* number);      // 1 to 99
bool parseAttributesWord(const std::string& text, uint32_t* word, std::string* error);
bool parseOnOff(const std::string& text, bool* on);

// Validators for CLI11: each gives a message naming the fault, which CLI11
// reports as misuse.
CLI::Validator entryNumberCheck();
CLI::Validator textLengthCheck();  // at most 256 bytes
CLI::Validator attributesCheck();
CLI::Validator onOffCheck();

}  // namespace ksnuptool

#endif  // KSNUP_TOOLS_KSNUP_TOOL_CONTEXT_H_
