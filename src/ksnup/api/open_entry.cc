// The binding of an opened entry to its number and identity.
#include "ksnup/api/open_entry.h"

#include "ksnup/entry/identity.h"

namespace ksnup {

void OpenEntry::bind(int32_t number, const ConfigString& identity) {
  identity_ = identity;
  setEntryNumber(number);
}

bool OpenEntry::stillStored() const {
  // An entry from before identities reads the absent marker both times, and
  // keeps working as long as nobody deletes or re-creates its number.
  return ksnup::readIdentity(*this, getEntryNumber()) == identity_;
}

}  // namespace ksnup
