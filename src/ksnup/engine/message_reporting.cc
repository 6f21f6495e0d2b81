// Message reporting for the update program and the engine helpers: numbered
// texts of the message resource, with up to two inserts, recorded in the
// suite's message log and shown in message boxes.
//
// Every call makes its own log and catalog and drops them before it returns
// (the log first, then the catalog, and the reverse on the way out), so a
// text is always loaded afresh and nothing outlives the call.
#include <cstdint>
#include <string>
#include <string_view>

#include "ksncore/messages.h"
#include "ksnup/common/placeholder.h"
#include "ksnup/common/product.h"
#include "ksnup/engine.h"

namespace {

// The message resource, with the tags every caller of the catalog gives it.
ConfigString messageLibraryName() {
  ConfigString name(ksnup::kMessageLibrary);
  name.firstTag = 0;
  name.secondTag = 1;
  return name;
}

// A null insert counts as an empty text.
void replaceFirst(ConfigString& text, std::string_view placeholder, const char* insert) {
  ksnup::replaceFirst(text.text, placeholder, insert != nullptr ? insert : "");
}

// Asked by every message box as the home of the help file KSNUPER.HLP. The
// boxes offer no help yet, so the answer goes nowhere.
void askProductDirectory(std::string* helpFile) {
  char directory[256] = {};
  getProductDirectory(0, directory, sizeof directory);
  if (helpFile != nullptr) *helpFile = std::string(directory) + "\\KSNUPER.HLP";
}

// Shows the finished text, then records it: what the log holds is what the
// user saw and closed, never a box still open.
int32_t showAndRecord(void* owner, const ConfigString& text, uint32_t style) {
  int32_t button = showMessageBox(owner, text.c_str(), nullptr, style);
  logMessageText(text);
  return button;
}

}  // namespace

int32_t logMessageNumber(int32_t messageNumber) {
  MessageLog log(ksnup::kProductName, ksnup::kComponentName, 0);
  MessageCatalog catalog(messageLibraryName());
  log.logMessage(catalog, messageNumber);
  return 1;
}

int32_t logMessageWithInsert(int32_t messageNumber, const char* insert1) {
  MessageLog log(ksnup::kProductName, ksnup::kComponentName, 0);
  MessageCatalog catalog(messageLibraryName());
  ConfigString text = catalog.loadText(messageNumber);
  replaceFirst(text, "%1", insert1);
  log.logText(text);
  return 1;
}

int32_t logMessageWithTwoInserts(int32_t messageNumber, const char* insert1,
                                 const char* insert2) {
  MessageLog log(ksnup::kProductName, ksnup::kComponentName, 0);
  MessageCatalog catalog(messageLibraryName());
  ConfigString text = catalog.loadText(messageNumber);
  // "%2" is looked for in the text the first insert produced, so a "%2"
  // inside insert1 that stands first is the one filled.
  replaceFirst(text, "%1", insert1);
  replaceFirst(text, "%2", insert2);
  log.logText(text);
  return 1;
}

int32_t logMessageText(const ConfigString& text) {
  MessageLog log(ksnup::kProductName, ksnup::kComponentName, 0);
  log.logText(text);
  return 1;
}

int32_t showMessageWithInsert(void* owner, int32_t messageNumber, int32_t /*reserved*/,
                              uint32_t style, const char* insert1) {
  MessageCatalog catalog(messageLibraryName());
  std::string helpFile;
  askProductDirectory(&helpFile);
  ConfigString text = catalog.loadText(messageNumber);
  replaceFirst(text, "%1", insert1);
  return showAndRecord(owner, text, style);
}

int32_t showMessageWithTwoInserts(void* owner, int32_t messageNumber, int32_t /*reserved*/,
                                  uint32_t style, const char* insert1, const char* insert2) {
  MessageCatalog catalog(messageLibraryName());
  askProductDirectory(nullptr);
  ConfigString text = catalog.loadText(messageNumber);
  replaceFirst(text, "%1", insert1);
  replaceFirst(text, "%2", insert2);
  return showAndRecord(owner, text, style);
}

int32_t showMessageWithMessageInsert(void* owner, int32_t messageNumber, int32_t /*reserved*/,
                                     uint32_t style, int32_t insertMessageNumber) {
  MessageCatalog catalog(messageLibraryName());
  askProductDirectory(nullptr);
  ConfigString text = catalog.loadText(messageNumber);
  // The inserted text goes in as it stands: its own placeholders stay.
  ConfigString insert = catalog.loadText(insertMessageNumber);
  replaceFirst(text, "%1", insert.c_str());
  return showAndRecord(owner, text, style);
}

int32_t showMessageNumber(void* owner, int32_t messageNumber, int32_t /*reserved*/,
                          uint32_t style) {
  MessageCatalog catalog(messageLibraryName());
  askProductDirectory(nullptr);
  ConfigString text = catalog.loadText(messageNumber);
  return showAndRecord(owner, text, style);
}
