// The ordinal table and ksnUP_ProcAddressByOrdinal.
#include "ksnup/api/ordinal_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ksnup/engine.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"

namespace ksnup {
namespace {

// Gives the code address of a function in the form a table row stores. `Function` is deduced from
// the argument, so one template serves the C interface, the engine helpers and the thunks,
// whatever their signatures. A name with several overloads would not compile here, because nothing
// tells the compiler which one is meant.
template <class Function>
const void* fn(Function* function) {
  // A function pointer does not convert to `const void*` implicitly or through static_cast, hence
  // the reinterpret_cast. The signature is lost on the way: whoever fetches the address must cast
  // it back to the exact function type before calling it.
  return reinterpret_cast<const void*>(function);
}

// A member's ordinal stands for a constant pointer-to-member object.
template <auto Member>
inline constexpr auto memberPointer = Member;
// A pointer to member generally does not fit in a `const void*`, so the row holds the address of a
// static object that contains it. For ordinal 67 the caller gets a pointer to a constant whose
// value is `&PiUpEntry::getEntryNumber`. It must read that value through the right type and apply
// it to an object; the address is not code to jump to. The template parameter is `auto`, so a
// member name with several overloads cannot be listed this way.
#define KSNUP_MEMBER(Class, name) static_cast<const void*>(&memberPointer<&Class::name>)

// Constructors and destructors have no address; these thunks stand in. A
// destructor thunk destroys exactly its own class, as the exported
// destructor of a class does; deleting through the virtual table is the
// virtual way.
void constructKeyword(void* memory, int32_t writable) { new (memory) PiUpKeyword(writable); }
// The caller supplies `memory`: raw storage, large enough and aligned for a PiUpKeyword, with no
// live object in it. `other` is dereferenced at once and so must not be null.
void copyConstructKeyword(void* memory, const PiUpKeyword* other) {
  // Placement new allocates nothing for the object itself. Its result is dropped because the
  // caller already holds the address.
  new (memory) PiUpKeyword(*other);
}
// The qualified destructor name switches off virtual dispatch. Only the destructor runs; the
// storage stays with the caller, who provided it to the constructor thunk and has to release it.
void destroyKeyword(PiUpKeyword* keyword) { keyword->PiUpKeyword::~PiUpKeyword(); }
// Follows the same storage rules as the keyword thunks. The object built is a plain PiUpEntry,
// without the identity that OpenEntry adds to it.
void constructEntry(void* memory) { new (memory) PiUpEntry(); }
// Meant for objects whose full type is PiUpEntry, such as those from constructEntry. Given an
// OpenEntry, it would run the base destructor alone and leave `identity_` undestroyed.
void destroyEntry(PiUpEntry* entry) { entry->PiUpEntry::~PiUpEntry(); }

// The virtual table that objects of the class point at.
template <class T, class... Args>
const void* virtualTableOf(Args... args) {
  // A raw buffer on the stack, aligned for T, so that the object's bytes can be read directly and
  // its lifetime ended by hand.
  alignas(T) unsigned char memory[sizeof(T)];
  // The constructor really runs, with whatever effects it has, once for each virtual table row:
  // without arguments for PiUpEntry and with 0 for PiUpKeyword. The object has to be a T exactly,
  // since an object of a derived class would point at that class's table instead.
  T* object = new (memory) T(args...);
  const void* table = nullptr;
  // This relies on the object layout of the platform's C++ ABI, where an object with virtual
  // functions begins with its virtual table pointer. For a T without virtual functions these bytes
  // would be ordinary data. Copying them with memcpy avoids reading the object through an
  // unrelated pointer type.
  std::memcpy(&table, memory, sizeof table);
  // Leaving the scope would not destroy an object made by placement new in a byte array, so the
  // destructor is called explicitly. It comes after the copy because the object's bytes mean
  // nothing once its lifetime has ended.
  object->~T();
  // The virtual table is static data of the program, so the address stays valid after the
  // temporary object is gone.
  return table;
}

// Rows must stand in strictly rising ordinal order, because the lookup is a binary search: a row
// out of place could be missed although it is listed. What an address means depends on the row:
// code for functions and thunks, a pointer-to-member object for members, a virtual table, or the
// status text variable itself.
std::span<const OrdinalExport> buildTable() {
  // Static, because the returned span only refers to these rows. The initializers run on the first
  // call, including the temporary objects that virtualTableOf builds for ordinals 52 and 107.
  static const OrdinalExport table[] = {
      // The C interface.
      {1, fn(&ksnUP_CreateUpdateEntry), "ksnUP_CreateUpdateEntry"},
      {3, fn(&ksnUP_GetEntryHandle), "ksnUP_GetEntryHandle"},
      {5, fn(&ksnUP_FreeEntryHandle), "ksnUP_FreeEntryHandle"},
      {7, fn(&ksnUP_DeleteEntry), "ksnUP_DeleteEntry"},
      {9, fn(&ksnUP_GetDescription), "ksnUP_GetDescription"},
      {11, fn(&ksnUP_SetDescription), "ksnUP_SetDescription"},
      {13, fn(&ksnUP_GetSourcePath), "ksnUP_GetSourcePath"},
      {15, fn(&ksnUP_SetSourcePath), "ksnUP_SetSourcePath"},
      {17, fn(&ksnUP_GetTargetPath), "ksnUP_GetTargetPath"},
      {19, fn(&ksnUP_SetTargetPath), "ksnUP_SetTargetPath"},
      {21, fn(&ksnUP_AddPackageFile), "ksnUP_AddPackageFile"},
      {23, fn(&ksnUP_RemovePackageFile), "ksnUP_RemovePackageFile"},
      {25, fn(&ksnUP_GetEntryAttributes), "ksnUP_GetEntryAttributes"},
      {27, fn(&ksnUP_SetEntryAttributes), "ksnUP_SetEntryAttributes"},
      {29, fn(&ksnUP_FindEntry), "ksnUP_FindEntry"},
      {31, fn(&ksnUP_SetCallbackDLL), "ksnUP_SetCallbackDLL"},
      {33, fn(&ksnUP_GetCallbackDLL), "ksnUP_GetCallbackDLL"},
      {35, fn(&ksnUP_GetLockHolderName), "ksnUP_GetLockHolderName"},
      {37, fn(&ksnUP_FreeLock), "ksnUP_FreeLock"},

      // The update entry object.
      {50, fn(&constructEntry), "PiUpEntry::PiUpEntry()"},
      {52, virtualTableOf<PiUpEntry>(), "PiUpEntry virtual table"},
      {53, fn(&destroyEntry), "PiUpEntry::~PiUpEntry()"},
      {55, KSNUP_MEMBER(PiUpEntry, getTimeText), "PiUpEntry::getTimeText"},
      {57, KSNUP_MEMBER(PiUpEntry, getPrimaryList), "PiUpEntry::getPrimaryList"},
      {59, KSNUP_MEMBER(PiUpEntry, setPrimaryList), "PiUpEntry::setPrimaryList"},
      {61, KSNUP_MEMBER(PiUpEntry, getSecondaryList), "PiUpEntry::getSecondaryList"},
      {63, KSNUP_MEMBER(PiUpEntry, setSecondaryList), "PiUpEntry::setSecondaryList"},
      {65, KSNUP_MEMBER(PiUpEntry, setEntryNumber), "PiUpEntry::setEntryNumber"},
      {67, KSNUP_MEMBER(PiUpEntry, getEntryNumber), "PiUpEntry::getEntryNumber"},
      {69, KSNUP_MEMBER(PiUpEntry, setExtraValue), "PiUpEntry::setExtraValue"},
      {71, KSNUP_MEMBER(PiUpEntry, getExtraValue), "PiUpEntry::getExtraValue"},
      {73, KSNUP_MEMBER(PiUpEntry, countNewFile), "PiUpEntry::countNewFile"},
      {75, KSNUP_MEMBER(PiUpEntry, countReplacedFile), "PiUpEntry::countReplacedFile"},
      {77, KSNUP_MEMBER(PiUpEntry, getSecondExtraValue), "PiUpEntry::getSecondExtraValue"},
      {79, KSNUP_MEMBER(PiUpEntry, setSecondExtraValue), "PiUpEntry::setSecondExtraValue"},

      // The status texts.
      {100, &inUseText, "inUseText"},
      {101, &notFoundText, "notFoundText"},
      {102, &deleteText, "deleteText"},
      {103, &availableText, "availableText"},
      {104, &neverUpdatedText, "neverUpdatedText"},

      // The update keyword record.
      {105, fn(&constructKeyword), "PiUpKeyword::PiUpKeyword(int32_t)"},
      {107, virtualTableOf<PiUpKeyword>(0), "PiUpKeyword virtual table"},
      {108, fn(&destroyKeyword), "PiUpKeyword::~PiUpKeyword()"},
      {110, fn(&copyConstructKeyword), "PiUpKeyword::PiUpKeyword(const PiUpKeyword&)"},
      {112, KSNUP_MEMBER(PiUpKeyword, operator=), "PiUpKeyword::operator="},
      {114, KSNUP_MEMBER(PiUpKeyword, operator==), "PiUpKeyword::operator=="},
      {116, KSNUP_MEMBER(PiUpKeyword, operator!=), "PiUpKeyword::operator!="},
      {118, KSNUP_MEMBER(PiUpKeyword, removeAllPackageFiles), "PiUpKeyword::removeAllPackageFiles"},
      {120, KSNUP_MEMBER(PiUpKeyword, removePackageFile), "PiUpKeyword::removePackageFile"},
      {122, KSNUP_MEMBER(PiUpKeyword, addPackageFile), "PiUpKeyword::addPackageFile"},
      {124, KSNUP_MEMBER(PiUpKeyword, readPackageFile), "PiUpKeyword::readPackageFile"},
      {126, KSNUP_MEMBER(PiUpKeyword, readTime), "PiUpKeyword::readTime"},
      {128, KSNUP_MEMBER(PiUpKeyword, writeTime), "PiUpKeyword::writeTime"},
      {130, KSNUP_MEMBER(PiUpKeyword, readStatus), "PiUpKeyword::readStatus"},
      {132, KSNUP_MEMBER(PiUpKeyword, writeStatus), "PiUpKeyword::writeStatus"},
      {134, KSNUP_MEMBER(PiUpKeyword, readDescription), "PiUpKeyword::readDescription"},
      {136, KSNUP_MEMBER(PiUpKeyword, writeDescription), "PiUpKeyword::writeDescription"},
      {138, KSNUP_MEMBER(PiUpKeyword, readTarget), "PiUpKeyword::readTarget"},
      {140, KSNUP_MEMBER(PiUpKeyword, writeTarget), "PiUpKeyword::writeTarget"},
      {142, KSNUP_MEMBER(PiUpKeyword, readSource), "PiUpKeyword::readSource"},
      {144, KSNUP_MEMBER(PiUpKeyword, writeSource), "PiUpKeyword::writeSource"},
      {146, KSNUP_MEMBER(PiUpKeyword, readCallbackDLL), "PiUpKeyword::readCallbackDLL"},
      {148, KSNUP_MEMBER(PiUpKeyword, writeCallbackDLL), "PiUpKeyword::writeCallbackDLL"},
      {150, KSNUP_MEMBER(PiUpKeyword, resetEntry), "PiUpKeyword::resetEntry"},
      {152, KSNUP_MEMBER(PiUpKeyword, readAttributes), "PiUpKeyword::readAttributes"},
      {154, KSNUP_MEMBER(PiUpKeyword, writeAttributes), "PiUpKeyword::writeAttributes"},
      {156, KSNUP_MEMBER(PiUpKeyword, readOnePass), "PiUpKeyword::readOnePass"},
      {158, KSNUP_MEMBER(PiUpKeyword, writeOnePass), "PiUpKeyword::writeOnePass"},
      {160, KSNUP_MEMBER(PiUpKeyword, readBacklevel), "PiUpKeyword::readBacklevel"},
      {162, KSNUP_MEMBER(PiUpKeyword, writeBacklevel), "PiUpKeyword::writeBacklevel"},
      {164, KSNUP_MEMBER(PiUpKeyword, readSubDirectory), "PiUpKeyword::readSubDirectory"},
      {166, KSNUP_MEMBER(PiUpKeyword, writeSubDirectory), "PiUpKeyword::writeSubDirectory"},
      {168, KSNUP_MEMBER(PiUpKeyword, readPkgDriven), "PiUpKeyword::readPkgDriven"},
      {170, KSNUP_MEMBER(PiUpKeyword, writePkgDriven), "PiUpKeyword::writePkgDriven"},
      {172, KSNUP_MEMBER(PiUpKeyword, readFileDriven), "PiUpKeyword::readFileDriven"},
      {174, KSNUP_MEMBER(PiUpKeyword, writeFileDriven), "PiUpKeyword::writeFileDriven"},
      {176, KSNUP_MEMBER(PiUpKeyword, getReserved), "PiUpKeyword::getReserved"},
      {178, KSNUP_MEMBER(PiUpKeyword, getTime), "PiUpKeyword::getTime"},
      {180, KSNUP_MEMBER(PiUpKeyword, setTime), "PiUpKeyword::setTime"},
      {182, KSNUP_MEMBER(PiUpKeyword, getStatus), "PiUpKeyword::getStatus"},
      {184, KSNUP_MEMBER(PiUpKeyword, setStatus), "PiUpKeyword::setStatus"},
      {186, KSNUP_MEMBER(PiUpKeyword, getDescription), "PiUpKeyword::getDescription"},
      {188, KSNUP_MEMBER(PiUpKeyword, setDescription), "PiUpKeyword::setDescription"},
      {190, KSNUP_MEMBER(PiUpKeyword, getTarget), "PiUpKeyword::getTarget"},
      {192, KSNUP_MEMBER(PiUpKeyword, setTarget), "PiUpKeyword::setTarget"},
      {194, KSNUP_MEMBER(PiUpKeyword, getSource), "PiUpKeyword::getSource"},
      {196, KSNUP_MEMBER(PiUpKeyword, setSource), "PiUpKeyword::setSource"},
      {198, KSNUP_MEMBER(PiUpKeyword, getCallbackDLL), "PiUpKeyword::getCallbackDLL"},
      {200, KSNUP_MEMBER(PiUpKeyword, setCallbackDLL), "PiUpKeyword::setCallbackDLL"},
      {202, KSNUP_MEMBER(PiUpKeyword, getOnePass), "PiUpKeyword::getOnePass"},
      {204, KSNUP_MEMBER(PiUpKeyword, setOnePass), "PiUpKeyword::setOnePass"},
      {206, KSNUP_MEMBER(PiUpKeyword, getBacklevel), "PiUpKeyword::getBacklevel"},
      {208, KSNUP_MEMBER(PiUpKeyword, setBacklevel), "PiUpKeyword::setBacklevel"},
      {210, KSNUP_MEMBER(PiUpKeyword, getSubDirectory), "PiUpKeyword::getSubDirectory"},
      {212, KSNUP_MEMBER(PiUpKeyword, setSubDirectory), "PiUpKeyword::setSubDirectory"},
      {214, KSNUP_MEMBER(PiUpKeyword, getPkgDriven), "PiUpKeyword::getPkgDriven"},
      {216, KSNUP_MEMBER(PiUpKeyword, setPkgDriven), "PiUpKeyword::setPkgDriven"},
      {218, KSNUP_MEMBER(PiUpKeyword, getFileDriven), "PiUpKeyword::getFileDriven"},
      {220, KSNUP_MEMBER(PiUpKeyword, setFileDriven), "PiUpKeyword::setFileDriven"},
      {222, KSNUP_MEMBER(PiUpKeyword, saveAll), "PiUpKeyword::saveAll"},
      {224, KSNUP_MEMBER(PiUpKeyword, loadAll), "PiUpKeyword::loadAll"},

      // Engine helpers and the callback library loader.
      {250, fn(&isUncPath), "isUncPath"},
      {252, fn(&createDirectoryPath), "createDirectoryPath"},
      {254, fn(&readPackageListRecord), "readPackageListRecord"},
      {256, fn(&logMessageNumber), "logMessageNumber"},
      {258, fn(&logMessageWithInsert), "logMessageWithInsert"},
      {260, fn(&logMessageWithTwoInserts), "logMessageWithTwoInserts"},
      {262, fn(&logMessageText), "logMessageText"},
      {264, fn(&showMessageWithInsert), "showMessageWithInsert"},
      {266, fn(&showMessageWithTwoInserts), "showMessageWithTwoInserts"},
      {268, fn(&showMessageWithMessageInsert), "showMessageWithMessageInsert"},
      {270, fn(&showMessageNumber), "showMessageNumber"},
      {272, fn(&checkProductLevel), "checkProductLevel"},
      {274, fn(&compareLastWriteTime), "compareLastWriteTime"},
      {276, fn(&fileSizeDifference), "fileSizeDifference"},
      {278, fn(&freeCallbackLibrary), "freeCallbackLibrary"},
      {280, fn(&loadCallbackLibrary), "loadCallbackLibrary"},
      {282, fn(&callPreUpdateCallback), "callPreUpdateCallback"},
      {284, fn(&callPostUpdateCallback), "callPostUpdateCallback"},
      {286, fn(&callPreMigrationCallback), "callPreMigrationCallback"},
      {288, fn(&callPostMigrationCallback), "callPostMigrationCallback"},

      // The byte totals of the update entry object.
      {290, KSNUP_MEMBER(PiUpEntry, getNetByteTotal), "PiUpEntry::getNetByteTotal"},
      {292, KSNUP_MEMBER(PiUpEntry, getFullByteTotal), "PiUpEntry::getFullByteTotal"},
      {294, KSNUP_MEMBER(PiUpEntry, addToNetByteTotal), "PiUpEntry::addToNetByteTotal"},
      {296, KSNUP_MEMBER(PiUpEntry, addToFullByteTotal), "PiUpEntry::addToFullByteTotal"},
      {298, KSNUP_MEMBER(PiUpEntry, setNetByteTotal), "PiUpEntry::setNetByteTotal"},
      {300, KSNUP_MEMBER(PiUpEntry, setFullByteTotal), "PiUpEntry::setFullByteTotal"},

      // The update lock.
      {302, fn(&ksnUP_AcquireLock), "ksnUP_AcquireLock"},

      // Extensions beyond the suite's interface, in a range of their own.
      {400, fn(&ksnUP_GetPackageFile), "ksnUP_GetPackageFile"},
      {401, fn(&ksnUP_GetEntryNumber), "ksnUP_GetEntryNumber"},
      {402, fn(&ksnUP_ReturnCodeText), "ksnUP_ReturnCodeText"},
      {403, fn(&ksnUP_GetRequireSignature), "ksnUP_GetRequireSignature"},
      {404, fn(&ksnUP_SetRequireSignature), "ksnUP_SetRequireSignature"},
      // The signed-source policy, from 410 up.
      {410, fn(&ksnUP_GetSignedName), "ksnUP_GetSignedName"},
      {411, fn(&ksnUP_SetSignedName), "ksnUP_SetSignedName"},
      {412, fn(&ksnUP_GetSignaturesRequired), "ksnUP_GetSignaturesRequired"},
      {413, fn(&ksnUP_SetSignaturesRequired), "ksnUP_SetSignaturesRequired"},
      {414, fn(&ksnUP_GetFreshnessHours), "ksnUP_GetFreshnessHours"},
      {415, fn(&ksnUP_SetFreshnessHours), "ksnUP_SetFreshnessHours"},
      // The hold and the removal of dropped files.
      {420, fn(&ksnUP_GetHeld), "ksnUP_GetHeld"},
      {421, fn(&ksnUP_SetHeld), "ksnUP_SetHeld"},
      {422, fn(&ksnUP_GetRemoveDropped), "ksnUP_GetRemoveDropped"},
      {423, fn(&ksnUP_SetRemoveDropped), "ksnUP_SetRemoveDropped"},
  };
  // The span takes its length from the array type, so a new row needs no count changed elsewhere.
  return table;
}

}  // namespace

// Returns the same rows on each call. The language lets one thread do the building while others
// wait; if building throws, the static stays unset and the next call tries again.
std::span<const OrdinalExport> ordinalTable() {
  // Built on first use: the addresses of functions are not constant
  // expressions of type `const void*`.
  static const std::span<const OrdinalExport> table = buildTable();
  // Copies only a pointer and a length; the rows are shared and const.
  return table;
}

}  // namespace ksnup

// Looks up one ordinal and returns its row's address, or null if the table has no such ordinal.
// The result carries no type, so the caller must know from the ordinal what kind of address it
// received.
extern "C" void* ksnUP_ProcAddressByOrdinal(uint32_t ordinal) {
  std::span<const ksnup::OrdinalExport> table = ksnup::ordinalTable();
  // Finds the first row whose ordinal is not below the one asked for. That is the wanted row if it
  // exists, otherwise its next higher neighbour: 105 finds its own row, while 106 stops at 107.
  auto found = std::lower_bound(
      table.begin(), table.end(), ordinal,
      [](const ksnup::OrdinalExport& e, uint32_t o) { return e.ordinal < o; });
  // The end test must come first, since the end iterator may not be dereferenced. Ordinal 424 lies
  // past the last row, 423, and is caught by it; 0 stops at row 1 and 106 at row 107, and both
  // fail the comparison.
  if (found == table.end() || found->ordinal != ordinal) return nullptr;
  // The cast only fits the C signature, which returns a plain `void*`. The pointer-to-member
  // objects behind many rows are constants and must not be written through it.
  return const_cast<void*>(found->address);
}
