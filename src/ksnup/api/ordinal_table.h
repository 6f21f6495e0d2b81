// The export ordinals of the update library: one table, the single source
// of truth for every ordinal the suite's programs bind to.
//
// What an ordinal's address is:
// - a function: the function itself;
// - data (the status texts): the exported object;
// - a member function: a `const` pointer-to-member variable, so a caller
//   writes  auto pm = *static_cast<decltype(&PiUpKeyword::readStatus) const*>(address);
// - a constructor or destructor: a thunk function, for example
//   void construct(void* memory, int32_t writable) for PiUpKeyword's;
// - a virtual table: the class's virtual table object.
#ifndef KSNUP_API_ORDINAL_TABLE_H_
#define KSNUP_API_ORDINAL_TABLE_H_

#include <cstdint>
#include <span>

namespace ksnup {

struct OrdinalExport {
  uint32_t ordinal;
  const void* address;
  const char* name;  // what the ordinal stands for, for people
};

// Sorted by ordinal, each ordinal once.
std::span<const OrdinalExport> ordinalTable();

}  // namespace ksnup

#endif  // KSNUP_API_ORDINAL_TABLE_H_
