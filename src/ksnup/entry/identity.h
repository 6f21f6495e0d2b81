// The identity of an update entry: a text fixed when the C interface creates
// the entry and stored beside its attributes under "UPDT.<entry>.Identity".
//
// Entry numbers are reused (a deleted number is the first one the next
// creation takes), so a number alone cannot tell whether the entry a handle
// opened is still there. The identity can: it is 128 random bits, new for
// every creation, and emptied when the entry is deleted. Entries created
// before identities existed have none; theirs reads as the absent marker
// until the number is deleted or created again.
#ifndef KSNUP_ENTRY_IDENTITY_H_
#define KSNUP_ENTRY_IDENTITY_H_

#include <cstdint>

#include "ksncore/config_string.h"
#include "ksnup/update_entry.h"

namespace ksnup {

// A new identity: 32 lower-case hexadecimal digits.
ConfigString newIdentity();

// The stored identity of the entry number ("KSN_NOT_FOUND" when it has none).
ConfigString readIdentity(const PiUpKeyword& store, int32_t entry);
void writeIdentity(const PiUpKeyword& store, const ConfigString& identity, int32_t entry);
// Leaves the number with an empty identity, which no opened entry holds.
void clearIdentity(const PiUpKeyword& store, int32_t entry);

}  // namespace ksnup

#endif  // KSNUP_ENTRY_IDENTITY_H_
