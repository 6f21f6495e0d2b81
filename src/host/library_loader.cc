// dlopen with Win32 error codes. The loader tells its failures only as text,
// so the text's cause ("No such file or directory", "invalid ELF header", an
// undefined symbol) decides the code.
#include "host/library_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <optional>
#include <string>

#include "host/windows_path.h"

namespace host {
namespace {

thread_local uint32_t threadLastError = 0;

uint32_t errorOfLoaderText(const char* text) {
  if (text == nullptr) return kErrorModuleNotFound;
  if (std::strstr(text, "No such file or directory") != nullptr) return kErrorModuleNotFound;
  if (std::strstr(text, "Permission denied") != nullptr) return kErrorAccessDenied;
  // A library whose own imports cannot be bound: Win32 names the missing
  // procedure.
  if (std::strstr(text, "undefined symbol") != nullptr) return kErrorProcNotFound;
  return kErrorBadExeFormat;
}

}  // namespace

uint32_t lastError() { return threadLastError; }
void setLastError(uint32_t code) { threadLastError = code; }

void* loadLibrary(std::string_view name) {
  std::string hostName;
  if (name.find('\\') == std::string_view::npos) {
    hostName = std::string(name);
  } else {
    std::optional<MappedPath> mapped = mapWindowsPath(name);
    if (!mapped || mapped->isRoot()) {
      setLastError(kErrorModuleNotFound);
      return nullptr;
    }
    hostName = mapped->hostPath();
  }
  if (hostName.empty() || hostName.find('\0') != std::string::npos) {
    setLastError(kErrorModuleNotFound);
    return nullptr;
  }
  dlerror();
  // Imports are bound at once, as LoadLibrary does; the library's symbols
  // stay its own.
  void* module = dlopen(hostName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) setLastError(errorOfLoaderText(dlerror()));
  return module;
}

bool freeLibrary(void* module) {
  if (module == nullptr) {
    setLastError(kErrorInvalidHandle);
    return false;
  }
  if (dlclose(module) != 0) {
    setLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

void* findEntryPoint(void* module, const char* name) {
  if (module == nullptr || name == nullptr) {
    setLastError(module == nullptr ? kErrorInvalidHandle : kErrorProcNotFound);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(module, name);
  if (address == nullptr) setLastError(kErrorProcNotFound);
  return address;
}

LoadedLibrary::~LoadedLibrary() {
  if (module_ != nullptr) freeLibrary(module_);
}

void* LoadedLibrary::release() {
  void* module = module_;
  module_ = nullptr;
  return module;
}

}  // namespace host
