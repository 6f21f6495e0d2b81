// Message boxes: the presenter the host program sets, and the default one.
//
// The update library shows a box and waits for the button that closes it. A
// program with a user interface of its own sets a presenter for the whole
// process; without one the box is asked on the terminal when standard input
// and standard error are both terminals, and otherwise (a service, a pipe,
// a test) the text goes to standard error and the box answers at once with
// the button its style makes the default, as a box nobody can see would.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "ksncore/core_mutex.h"
#include "ksncore/messages.h"

namespace {

struct Button {
  int32_t id;
  const char* name;  // its first letter is the key that picks it
};

struct ButtonSet {
  const Button* buttons;
  int count;
};

constexpr Button kOk[] = {{KSN_IDOK, "OK"}};
constexpr Button kOkCancel[] = {{KSN_IDOK, "OK"}, {KSN_IDCANCEL, "Cancel"}};
constexpr Button kAbortRetryIgnore[] = {
    {KSN_IDABORT, "Abort"}, {KSN_IDRETRY, "Retry"}, {KSN_IDIGNORE, "Ignore"}};
constexpr Button kYesNoCancel[] = {{KSN_IDYES, "Yes"}, {KSN_IDNO, "No"}, {KSN_IDCANCEL, "Cancel"}};
constexpr Button kYesNo[] = {{KSN_IDYES, "Yes"}, {KSN_IDNO, "No"}};
constexpr Button kRetryCancel[] = {{KSN_IDRETRY, "Retry"}, {KSN_IDCANCEL, "Cancel"}};

// A style of an unknown kind gets the single OK button.
ButtonSet buttonsOfStyle(uint32_t style) {
  switch (style & KSN_MB_TYPEMASK) {
    case KSN_MB_OKCANCEL: return {kOkCancel, 2};
    case KSN_MB_ABORTRETRYIGNORE: return {kAbortRetryIgnore, 3};
    case KSN_MB_YESNOCANCEL: return {kYesNoCancel, 3};
    case KSN_MB_YESNO: return {kYesNo, 2};
    case KSN_MB_RETRYCANCEL: return {kRetryCancel, 2};
    default: return {kOk, 1};
  }
}

// The position of the default button; one the set does not have falls back
// to the first.
int defaultIndex(uint32_t style, const ButtonSet& set) {
  int index = 0;
  if ((style & KSN_MB_DEFMASK) == KSN_MB_DEFBUTTON2) index = 1;
  if ((style & KSN_MB_DEFMASK) == KSN_MB_DEFBUTTON3) index = 2;
  return index < set.count ? index : 0;
}

void writeError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string boxText(const char* text, const char* caption) {
  std::string out;
  if (caption != nullptr && *caption != '\0') out.append(caption).append(": ");
  out.append(text != nullptr ? text : "").append("\n");
  return out;
}

// The button whose name or first letter the answer gives, ignoring case and
// the blanks around it; an empty answer takes the default. -1 for anything else.
int pickButton(std::string answer, const ButtonSet& set, int fallback) {
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.pop_back();
  std::size_t first = 0;
  while (first < answer.size() && std::isspace(static_cast<unsigned char>(answer[first]))) ++first;
  answer.erase(0, first);
  if (answer.empty()) return fallback;
  for (int i = 0; i < set.count; ++i) {
    const char* name = set.buttons[i].name;
    bool byLetter = answer.size() == 1 && std::tolower(static_cast<unsigned char>(answer[0])) ==
                                              std::tolower(static_cast<unsigned char>(name[0]));
    if (byLetter || strcasecmp(answer.c_str(), name) == 0) return i;
  }
  return -1;
}

int32_t askOnTerminal(const char* text, const char* caption, uint32_t style) {
  ButtonSet set = buttonsOfStyle(style);
  int fallback = defaultIndex(style, set);
  std::string prompt;
  for (int i = 0; i < set.count; ++i) {
    prompt.append(i == 0 ? "" : " ").append("[").append(1, set.buttons[i].name[0]).append("]");
    prompt.append(set.buttons[i].name + 1);
  }
  prompt.append(" (default ").append(set.buttons[fallback].name).append(")? ");
  writeError(boxText(text, caption));
  for (;;) {
    writeError(prompt);
    std::string answer;
    char c;
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') answer.push_back(c);
    // The end of the input (or a read error) answers as a closed box would.
    if (n != 1 && answer.empty()) {
      writeError("\n");
      return set.buttons[fallback].id;
    }
    int picked = pickButton(answer, set, fallback);
    if (picked >= 0) return set.buttons[picked].id;
  }
}

int32_t defaultPresenter(void* /*owner*/, const char* text, const char* caption, uint32_t style,
                         void* /*context*/) {
  if (isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1)
    return askOnTerminal(text, caption, style);
  ButtonSet set = buttonsOfStyle(style);
  writeError(boxText(text, caption) + "(no terminal to ask; answered " +
             set.buttons[defaultIndex(style, set)].name + ")\n");
  return defaultButtonOfStyle(style);
}

struct PresenterSlot {
  CoreMutex mutex;
  MessageBoxPresenter presenter KSN_GUARDED_BY(mutex) = nullptr;
  void* context KSN_GUARDED_BY(mutex) = nullptr;
};

PresenterSlot& presenterSlot() {
  static PresenterSlot slot;
  return slot;
}

}  // namespace

void setMessageBoxPresenter(MessageBoxPresenter presenter, void* context) {
  PresenterSlot& slot = presenterSlot();
  CoreMutexGuard hold(slot.mutex);
  slot.presenter = presenter;
  slot.context = presenter != nullptr ? context : nullptr;
}

int32_t defaultButtonOfStyle(uint32_t style) {
  ButtonSet set = buttonsOfStyle(style);
  return set.buttons[defaultIndex(style, set)].id;
}

int32_t showMessageBox(void* owner, const char* text, const char* caption, uint32_t style) {
  MessageBoxPresenter presenter;
  void* context;
  {
    // The presenter runs outside the lock: a box stays open for as long as
    // the user likes, and a presenter may set another one.
    PresenterSlot& slot = presenterSlot();
    CoreMutexGuard hold(slot.mutex);
    presenter = slot.presenter;
    context = slot.context;
  }
  if (presenter == nullptr) return defaultPresenter(owner, text, caption, style, nullptr);
  return presenter(owner, text, caption, style, context);
}
