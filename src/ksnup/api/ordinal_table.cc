// The ordinal table and ksnUP_ProcAddressByOrdinal.
#include "ksnup/api/ordinal_table.h"

#include <algorithm>

#include "ksnup/ksnup.h"

namespace ksnup {
namespace {

template <class Function>
const void* functionAddress(Function* function) {
  return reinterpret_cast<const void*>(function);
}

// Built on first use: the addresses of functions are not constant expressions
// in a form that can be stored as `const void*` at compile time.
const OrdinalExport* buildTable(std::size_t* count) {
  static const OrdinalExport table[] = {
      {35, functionAddress(&ksnUP_GetLockHolderName), "ksnUP_GetLockHolderName"},
      {37, functionAddress(&ksnUP_FreeLock), "ksnUP_FreeLock"},
      {302, functionAddress(&ksnUP_AcquireLock), "ksnUP_AcquireLock"},
  };
  *count = sizeof table / sizeof table[0];
  return table;
}

}  // namespace

std::span<const OrdinalExport> ordinalTable() {
  std::size_t count = 0;
  const OrdinalExport* table = buildTable(&count);
  return {table, count};
}

}  // namespace ksnup

extern "C" void* ksnUP_ProcAddressByOrdinal(uint32_t ordinal) {
  std::span<const ksnup::OrdinalExport> table = ksnup::ordinalTable();
  auto found = std::lower_bound(table.begin(), table.end(), ordinal,
                                [](const ksnup::OrdinalExport& e, uint32_t o) { return e.ordinal < o; });
  if (found == table.end() || found->ordinal != ordinal) return nullptr;
  return const_cast<void*>(found->address);
}
