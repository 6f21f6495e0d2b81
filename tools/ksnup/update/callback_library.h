// The entry's callback library for one run of the update program.
#ifndef KSNUP_TOOLS_UPDATE_CALLBACK_LIBRARY_H_
#define KSNUP_TOOLS_UPDATE_CALLBACK_LIBRARY_H_

#include <cstdint>
#include <string>

#include "ksnup/engine.h"
#include "ksnup/update_entry.h"

namespace update {

// The entry's callback library, loaded for one run and freed at its end.
class CallbackLibrary {
 public:
  CallbackLibrary() = default;
  ~CallbackLibrary() {
    if (module_ != nullptr) freeCallbackLibrary(module_);
  }
  CallbackLibrary(const CallbackLibrary&) = delete;
  CallbackLibrary& operator=(const CallbackLibrary&) = delete;

  // False when the entry names a library that cannot be loaded.
  bool load(int32_t entryNumber, std::string* name) {
    PiUpEntry entry;
    entry.setEntryNumber(entryNumber);
    {
      StoreTransaction read(StoreTransaction::kRead);
      *name = entry.readCallbackDLL(entryNumber).text;
      read.commit();
      if (read.failed()) {
        *name = "(the store cannot be read)";
        return false;
      }
    }
    if (name->empty()) return true;
    module_ = loadCallbackLibrary(&entry);
    return module_ != nullptr;
  }
  void* module() const { return module_; }

 private:
  void* module_ = nullptr;
};

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_CALLBACK_LIBRARY_H_
