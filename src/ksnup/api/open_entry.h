// An update entry opened through the C interface: the entry object that
// the handle table holds, with the identity its number held when it was
// opened.
//
// A handle outlives what it names when another handle or another program
// deletes the entry, and perhaps creates a new one under the same number.
// Every call on a handle asks, inside its own store transaction, whether the
// number still holds the identity the handle opened; if not, the handle is
// stale and the call changes nothing.
#ifndef KSNUP_API_OPEN_ENTRY_H_
#define KSNUP_API_OPEN_ENTRY_H_

#include "ksncore/config_string.h"
#include "ksnup/update_entry.h"

namespace ksnup {

class OpenEntry : public PiUpEntry {
 public:
  OpenEntry() = default;

  // Binds the object to entry `number` as it stands in the store now.
  void bind(int32_t number, const ConfigString& identity);
  // Whether the number still holds the entry this object was bound to.
  bool stillStored() const;

 private:
  ConfigString identity_;
};

}  // namespace ksnup

#endif  // KSNUP_API_OPEN_ENTRY_H_
