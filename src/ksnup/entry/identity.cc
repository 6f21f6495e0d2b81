// Entry identities: made from random bytes of the host, read and written
// like every other attribute of an entry.
//
// Random bits rather than a counter: a counter would have to live in the
// store and be claimed inside every creation, and the time with the process
// id repeats once ids wrap or the clock is set back. 128 random bits need no
// shared state and do not repeat in practice.
#include "ksnup/entry/identity.h"

#include "host/random_bytes.h"
#include "ksnup/entry/keys.h"
#include "ksnup/entry/store_access.h"

namespace ksnup {

ConfigString newIdentity() {
  unsigned char bytes[16];
  host::randomBytes(bytes, sizeof bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  ConfigString identity;
  identity.text.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    identity.text += kDigits[byte >> 4];
    identity.text += kDigits[byte & 0xF];
  }
  return identity;
}

ConfigString readIdentity(const PiUpKeyword& store, int32_t entry) {
  return readValue(store, buildKey(kIdentityKey, entry));
}

void writeIdentity(const PiUpKeyword& store, const ConfigString& identity, int32_t entry) {
  writeValue(store, buildKey(kIdentityKey, entry), identity);
}

void clearIdentity(const PiUpKeyword& store, int32_t entry) {
  writeIdentity(store, kEmptyText, entry);
}

}  // namespace ksnup
