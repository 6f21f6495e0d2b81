// The two ways the update entry records touch the store: a read that gives
// "KSN_NOT_FOUND" for a key that holds nothing, and a write whose outcome
// nobody examines. Each is one call of the keyword's store part.
#ifndef KSNUP_ENTRY_STORE_ACCESS_H_
#define KSNUP_ENTRY_STORE_ACCESS_H_

#include <cstdint>

#include "ksncore/config_string.h"
#include "ksncore/configuration.h"
#include "ksnup/update_entry.h"

namespace ksnup {

// The flags every read of an update entry passes to the store.
inline constexpr uint32_t kReadFlags = 0x80000000u;

inline ConfigString readValue(const PiAdConfiguration& store, const ConfigString& key) {
  return store.getAttributeValue(key, notFoundText, kReadFlags);
}

inline void writeValue(const PiAdConfiguration& store, const ConfigString& key,
                       const ConfigString& value) {
  // A failed write is recorded by the store itself; the records never report it.
  (void)store.setAttributeValue(key, value);
}

}  // namespace ksnup

#endif  // KSNUP_ENTRY_STORE_ACCESS_H_
