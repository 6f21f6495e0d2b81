// The callback library of an update entry: loaded by the name stored in the
// entry's CallbackDLL key, its four entry points called by the update
// program, and released again.
//
// The entry points are looked up on every call and nothing is kept here:
// the module handle in the caller's hands is the library's whole lifetime,
// and the loader counts each load as its own reference.
#include <cstdint>
#include <cstdio>

#include "host/library_loader.h"
#include "ksnup/common/message_numbers.h"
#include "ksnup/engine.h"
#include "ksnup/update_entry.h"

namespace {

int32_t callEntryPoint(void* module, const char* entryPointName) {
  if (module == nullptr) return 0;
  void* address = host::findEntryPoint(module, entryPointName);
  if (address == nullptr) {
    logMessageWithInsert(ksnup::kMessageEntryPointMissing, entryPointName);
    return 0;
  }
  auto entryPoint = reinterpret_cast<UpdateCallback>(address);
  return entryPoint(module);
}

}  // namespace

void* loadCallbackLibrary(PiUpEntry* entry) {
  if (entry == nullptr) return nullptr;
  // The store, not the entry's in-memory copy: the name may have been
  // changed by another program since this entry was loaded.
  const ConfigString name = entry->readCallbackDLL(entry->getEntryNumber());
  if (name.empty()) return nullptr;
  void* module = host::loadLibrary(name.text);
  if (module == nullptr) {
    const unsigned long error = host::lastError();  // taken before anything else can change it
    char code[2 * sizeof(unsigned long) + 1];
    std::snprintf(code, sizeof code, "%lx", error);
    logMessageWithTwoInserts(ksnup::kMessageCannotLoadCallback, name.c_str(), code);
  }
  return module;
}

int32_t freeCallbackLibrary(void* module) { return host::freeLibrary(module) ? 1 : 0; }

int32_t callPreUpdateCallback(void* module) {
  return callEntryPoint(module, "ksnUP_PreUpdateCallback");
}

int32_t callPostUpdateCallback(void* module) {
  return callEntryPoint(module, "ksnUP_PostUpdateCallback");
}

int32_t callPreMigrationCallback(void* module) {
  return callEntryPoint(module, "ksnUP_PreMigrationCallback");
}

int32_t callPostMigrationCallback(void* module) {
  return callEntryPoint(module, "ksnUP_PostMigrationCallback");
}
