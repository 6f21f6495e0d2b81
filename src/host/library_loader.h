// The library loader (LoadLibraryA, GetProcAddress, FreeLibrary) on dlopen,
// with a per-thread last error in the Win32 numbering the suite's messages
// show: 126 module not found, 193 not a loadable library, 127 entry point
// not found, 5 access denied, 6 invalid handle.
//
// A name without a backslash goes to dlopen unchanged, so a bare file name
// is searched for in the loader's usual order and a host path ("/opt/x.so")
// is used as it stands; a Windows-form path ("C:\lib\x.so") goes through
// the drive map, and one that cannot be mapped is a module not found.
#ifndef KSNUP_HOST_LIBRARY_LOADER_H_
#define KSNUP_HOST_LIBRARY_LOADER_H_

#include <cstdint>
#include <string_view>

namespace host {

inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorModuleNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorBadExeFormat = 193;

// The last error of the calling thread, as GetLastError gives it.
uint32_t lastError();
void setLastError(uint32_t code);

// The module handle dlopen gives, or null with the last error set.
void* loadLibrary(std::string_view name);
// Releases one reference; false (last error 6) for a null module or when
// the loader refuses.
bool freeLibrary(void* module);
// The address of an exported symbol, or null with the last error 127 (6 for
// a null module).
void* findEntryPoint(void* module, const char* name);

// Owns one reference to a loaded library.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(std::string_view name) : module_(loadLibrary(name)) {}
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  void* get() const { return module_; }
  void* release();

 private:
  void* module_;
};

}  // namespace host

#endif  // KSNUP_HOST_LIBRARY_LOADER_H_
