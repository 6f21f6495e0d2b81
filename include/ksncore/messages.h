// Message texts, the message log and message boxes of the suite.
//
// MessageCatalog reads the numbered texts of a message resource ("KSNUPRES.DLL"
// for the update library). The texts ship inside the library; KSN_MESSAGE_CATALOG
// names a file that replaces them (lines "NUMBER<TAB>TEXT", '#' starts a
// comment). A number the catalog lacks gives a text that names the number.
//
// MessageLog appends one tab-separated line per message to messages.log in the
// state folder: time, pid, product, component, message number or "-", text.
//
// showMessageBox hands the text to the presenter the host program set, or to
// the default one: on a terminal it asks, elsewhere it writes the text to
// standard error and answers with the style's default button.
#ifndef KSNCORE_MESSAGES_H_
#define KSNCORE_MESSAGES_H_

#include <cstdint>
#include <memory>

#include "ksncore/config_string.h"
#include "ksncore/export.h"

namespace ksncore {
struct MessageTexts;  // the parsed texts of a catalog (message_catalog.cc)
}

class KSNCORE_API MessageCatalog {
 public:
  explicit MessageCatalog(const ConfigString& libraryName);
  ~MessageCatalog();
  MessageCatalog(const MessageCatalog&) = delete;
  MessageCatalog& operator=(const MessageCatalog&) = delete;

  // The text as it stands in the catalog, placeholders included.
  ConfigString loadText(int32_t messageNumber) const;
  const ConfigString& libraryName() const { return libraryName_; }

 private:
  ConfigString libraryName_;
  // The texts this catalog reads: the built-in ones, shared by every catalog,
  // or those of the KSN_MESSAGE_CATALOG file read at construction.
  std::shared_ptr<const ksncore::MessageTexts> texts_;
};

class KSNCORE_API MessageLog {
 public:
  MessageLog(const char* product, const char* component, int32_t options);
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // Records the catalog's text of the number, under that number.
  void logMessage(const MessageCatalog& catalog, int32_t messageNumber);
  // Records a ready text unchanged (the number column reads "-").
  void logText(const ConfigString& text);

 private:
  const char* product_;
  const char* component_;
};

// Message box styles and buttons, with the values the suite's callers use.
enum : uint32_t {
  KSN_MB_OK = 0x0,
  KSN_MB_OKCANCEL = 0x1,
  KSN_MB_ABORTRETRYIGNORE = 0x2,
  KSN_MB_YESNOCANCEL = 0x3,
  KSN_MB_YESNO = 0x4,
  KSN_MB_RETRYCANCEL = 0x5,
  KSN_MB_TYPEMASK = 0xF,
  KSN_MB_DEFBUTTON2 = 0x100,
  KSN_MB_DEFBUTTON3 = 0x200,
  KSN_MB_DEFMASK = 0xF00,
};
enum : int32_t {
  KSN_IDOK = 1,
  KSN_IDCANCEL = 2,
  KSN_IDABORT = 3,
  KSN_IDRETRY = 4,
  KSN_IDIGNORE = 5,
  KSN_IDYES = 6,
  KSN_IDNO = 7,
};

// Shows `text` and returns the button that closed the box.
using MessageBoxPresenter = int32_t (*)(void* owner, const char* text, const char* caption,
                                        uint32_t style, void* context);

// Sets the presenter for the whole process; null restores the default.
KSNCORE_API void setMessageBoxPresenter(MessageBoxPresenter presenter, void* context);
// The button the style makes the default (what a box without a user answers).
KSNCORE_API int32_t defaultButtonOfStyle(uint32_t style);
KSNCORE_API int32_t showMessageBox(void* owner, const char* text, const char* caption,
                                   uint32_t style);

// Writes the suite's product directory (NUL-terminated, cut to fit) into
// `buffer`; returns 1 on success, 0 when the buffer is null or empty.
KSNCORE_API int32_t getProductDirectory(int32_t which, char* buffer, uint32_t bufferLength);

#endif  // KSNCORE_MESSAGES_H_
