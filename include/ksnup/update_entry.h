// Update entry records for the suite's update program.
//
// PiUpKeyword reads and writes the stored attributes of any entry number
// (1 to 99) and keeps in-memory copies of one entry's attributes; PiUpEntry
// adds the running state of an update. Store reads never fail: a key that
// holds nothing reads as "KSN_NOT_FOUND". Store writes report nothing.
//
// Keys: "UPDT.<entry>.Status", ".Description", ".Source", ".Target", ".Time",
// ".OnePass", ".SubDirectory", ".PkgDriven", ".FileDriven", ".Backlevel",
// ".CallbackDLL" and "UPDT.<entry>.Package.<n>." (with the final point).
//
// Binding by ordinal (ksnUP_ProcAddressByOrdinal): a member's ordinal gives
// the address of a constant pointer-to-member, for example
//   using ReadStatus = ConfigString (PiUpKeyword::*)(int32_t) const;
//   ReadStatus read = *static_cast<const ReadStatus*>(ksnUP_ProcAddressByOrdinal(130));
// Constructors and destructors are thunks: 105 void(void* memory, int32_t
// writable), 110 void(void* memory, const PiUpKeyword* other), 108
// void(PiUpKeyword*), 50 void(void* memory), 53 void(PiUpEntry*). Ordinals
// 52 and 107 give the virtual table an object of the class points at, and
// 100 to 104 the status texts below.
#ifndef KSNUP_UPDATE_ENTRY_H_
#define KSNUP_UPDATE_ENTRY_H_

#include <cstdint>

#include "ksncore/config_string.h"
#include "ksncore/configuration.h"
#include "ksnrw/pointer_list.h"
#include "ksnup/export.h"
#include "ksnup/find_data.h"

// The status vocabulary. These exist from load to unload of the library.
extern KSNUP_API const ConfigString inUseText;         // "KSN_IN_USE"
extern KSNUP_API const ConfigString notFoundText;      // "KSN_NOT_FOUND"
extern KSNUP_API const ConfigString deleteText;        // "KSN_DELETE"
extern KSNUP_API const ConfigString availableText;     // "KSN_AVAILABLE"
extern KSNUP_API const ConfigString neverUpdatedText;  // "KSN_NEVER_UPDATED"

class KSNUP_API PiUpKeyword : public PiBbIdentifierBasedKeyWord {
 public:
  // `writable` 1 lets saveAll write; any other value makes it refuse.
  explicit PiUpKeyword(int32_t writable);
  // Copying and assignment take the store binding only; the in-memory
  // attributes of the new object start empty, and assignment keeps its own.
  PiUpKeyword(const PiUpKeyword& other);
  PiUpKeyword& operator=(const PiUpKeyword& other);
  virtual ~PiUpKeyword();

  // Compare the store bindings only.
  bool operator==(const PiUpKeyword& other) const;
  bool operator!=(const PiUpKeyword& other) const;

  // Package file list: positions 1 to 99, compact, ended by the first
  // position that reads "KSN_NOT_FOUND".
  ConfigString readPackageFile(int32_t packageNumber, int32_t entry) const;
  int32_t removeAllPackageFiles(int32_t entry);                // always 0
  int32_t removePackageFile(const char* name, int32_t entry);  // 0 removed, 1 not found
  uint32_t addPackageFile(const char* name, int32_t entry);    // 0, or 6005 when full

  // One store read or write per call.
  ConfigString readTime(int32_t entry) const;
  void writeTime(const ConfigString& value, int32_t entry);
  ConfigString readStatus(int32_t entry) const;
  void writeStatus(const ConfigString& value, int32_t entry);
  ConfigString readDescription(int32_t entry) const;
  void writeDescription(const ConfigString& value, int32_t entry);
  ConfigString readTarget(int32_t entry) const;
  void writeTarget(const ConfigString& value, int32_t entry);
  ConfigString readSource(int32_t entry) const;
  void writeSource(const ConfigString& value, int32_t entry);
  ConfigString readCallbackDLL(int32_t entry) const;
  void writeCallbackDLL(const ConfigString& value, int32_t entry);

  // The values of a free slot: status "KSN_AVAILABLE", empty texts, time
  // "KSN_NEVER_UPDATED", FileDriven alone set, no package files.
  void resetEntry(int32_t entry);
  uint32_t readAttributes(int32_t entry) const;
  void writeAttributes(uint32_t attributes, int32_t entry);

  // Flags are written "1" or "0". OnePass, SubDirectory, PkgDriven and
  // FileDriven read as set unless the value is exactly "0"; Backlevel reads as
  // set only when it is exactly "1".
  int32_t readOnePass(int32_t entry) const;
  void writeOnePass(int32_t flag, int32_t entry);
  int32_t readBacklevel(int32_t entry) const;
  void writeBacklevel(int32_t flag, int32_t entry);
  int32_t readSubDirectory(int32_t entry) const;
  void writeSubDirectory(int32_t flag, int32_t entry);
  int32_t readPkgDriven(int32_t entry) const;
  void writePkgDriven(int32_t flag, int32_t entry);
  int32_t readFileDriven(int32_t entry) const;
  void writeFileDriven(int32_t flag, int32_t entry);

  // Whether the update program must check the source's signed manifest
  // first. Not one of the suite's attributes: it is kept under
  // "UPDT.<entry>.RequireSignature", which entries made before it existed do
  // not have, and reads as set only when it is exactly "1". It is no part of
  // the attributes word, the reset or loadAll/saveAll; clear empties the key,
  // as deleting an entry does, so a number reused by a new entry starts
  // without it.
  int32_t readRequireSignature(int32_t entry) const;
  void writeRequireSignature(int32_t flag, int32_t entry);
  void clearRequireSignature(int32_t entry);

  // The rest of the signed-source policy, each under a key of its own beside
  // RequireSignature and, like it, no part of the attributes, the reset or
  // loadAll/saveAll:
  // - "UPDT.<entry>.SignedName": the name the source's manifest must bear;
  //   empty or absent for none (any name is taken).
  // - "UPDT.<entry>.SignaturesRequired": how many distinct trusted keys must
  //   have signed it, 1 to 9; absent reads 1. A value that is not a number
  //   from 1 to 9 reads 9, so a damaged key never weakens the policy; a write
  //   outside 1 to 9 is stored as the nearest of them.
  // - "UPDT.<entry>.FreshnessHours": how old the source's timestamp may be,
  //   in hours, 0 (no timestamp needed) to 8760; absent reads 0. A value that
  //   is not such a number reads 1; a write above 8760 is stored as 8760.
  // clearSignaturePolicy empties all three, as creating on a freed number and
  // deleting an entry do.
  ConfigString readSignedName(int32_t entry) const;
  void writeSignedName(const ConfigString& name, int32_t entry);
  int32_t readSignaturesRequired(int32_t entry) const;
  void writeSignaturesRequired(int32_t count, int32_t entry);
  int32_t readFreshnessHours(int32_t entry) const;
  void writeFreshnessHours(int32_t hours, int32_t entry);
  void clearSignaturePolicy(int32_t entry);

  // Two more keys of the same kind, read as set only when exactly "1":
  // "UPDT.<entry>.Held", an entry that the update program leaves alone until
  // it is released (an administrator holds it after a rollback, say), and
  // "UPDT.<entry>.RemoveDropped", a FileDriven entry whose update also
  // removes the files an earlier update of it placed that the source no
  // longer has. Clear empties the key; deleting an entry clears both.
  int32_t readHeld(int32_t entry) const;
  void writeHeld(int32_t flag, int32_t entry);
  void clearHeld(int32_t entry);
  int32_t readRemoveDropped(int32_t entry) const;
  void writeRemoveDropped(int32_t flag, int32_t entry);
  void clearRemoveDropped(int32_t entry);

  // The entry's identity under "UPDT.<entry>.Identity": 32 hexadecimal
  // digits fixed when the C interface created the entry, new for every
  // entry that takes the number, and never changed by the setters. The
  // update program binds its records to it, so a number reused by a new
  // entry inherits none of them. An entry made before identities existed
  // reads as "KSN_NOT_FOUND"; a deleted one as an empty text.
  ConfigString readIdentity(int32_t entry) const;

  int32_t getReserved() const;  // always 0

  // In-memory copies, filled by loadAll and the setters, stored by saveAll.
  ConfigString getTime() const;
  void setTime(const ConfigString& value);
  ConfigString getStatus() const;
  void setStatus(const ConfigString& value);
  ConfigString& getDescription();  // the field itself
  void setDescription(const ConfigString& value);
  ConfigString getTarget() const;
  void setTarget(const ConfigString& value);
  ConfigString getSource() const;
  void setSource(const ConfigString& value);
  ConfigString getCallbackDLL() const;
  void setCallbackDLL(const ConfigString& value);
  int32_t getOnePass() const;
  void setOnePass(int32_t value);
  int32_t getBacklevel() const;
  void setBacklevel(int32_t value);
  int32_t getSubDirectory() const;
  void setSubDirectory(int32_t value);
  int32_t getPkgDriven() const;
  void setPkgDriven(int32_t value);
  int32_t getFileDriven() const;
  void setFileDriven(int32_t value);

  // saveAll: 0, or 1 (writing nothing) when the object is not writable.
  int32_t saveAll(int32_t entry);
  int32_t loadAll(int32_t entry);  // always 0; the package list is not loaded

 private:
  int32_t writable_;
  int32_t fileDriven_ = 0;
  int32_t pkgDriven_ = 0;
  int32_t subDirectory_ = 0;
  int32_t onePass_ = 0;
  int32_t backlevel_ = 0;
  ConfigString source_;
  ConfigString target_;
  ConfigString description_;
  ConfigString status_;
  ConfigString time_;
  ConfigString callbackDLL_;
};

class KSNUP_API PiUpEntry : public PiUpKeyword {
 public:
  PiUpEntry();
  // Leaves both lists alone: set them to null first to release them.
  ~PiUpEntry() override;
  PiUpEntry(const PiUpEntry&) = delete;
  PiUpEntry& operator=(const PiUpEntry&) = delete;

  // The in-memory Time for display: message 4228 for "KSN_NEVER_UPDATED",
  // otherwise the local time by "%c". Valid until the next call.
  const char* getTimeText();

  // The entry owns a list once it is set, and releases it (nodes and
  // strings) when another one replaces it. Setting the list it already holds
  // keeps it and releases nothing. setPrimaryList also sets both byte totals
  // to 0, whatever list (or null) it is given.
  PointerList* getPrimaryList() const;
  PointerList* setPrimaryList(PointerList* list);
  PointerList* getSecondaryList() const;
  void setSecondaryList(PointerList* list);

  void setEntryNumber(int32_t number);
  int32_t getEntryNumber() const;
  void setExtraValue(int32_t value);
  int32_t getExtraValue() const;
  void setSecondExtraValue(int32_t value);
  int32_t getSecondExtraValue() const;

  // A source file without a counterpart in the target.
  void countNewFile(const WIN32_FIND_DATAA* source);
  // A source file that replaces `target`.
  void countReplacedFile(const WIN32_FIND_DATAA* source, const WIN32_FIND_DATAA* target);

  // netByteTotal: how much the target grows; fullByteTotal: the full sizes
  // of the counted source files while the entry is not one-pass.
  int64_t getNetByteTotal() const;
  int64_t getFullByteTotal() const;
  void addToNetByteTotal(int64_t amount);
  void addToFullByteTotal(int64_t amount);
  void setNetByteTotal(int64_t value);
  void setFullByteTotal(int64_t value);

 private:
  int32_t entryNumber_ = 0;
  int32_t extraValue_ = 0;
  PointerList* primaryList_ = nullptr;
  PointerList* secondaryList_ = nullptr;
  char timeText_[100];
  int64_t netByteTotal_ = 0;
  int64_t fullByteTotal_ = 0;
  int32_t secondExtraValue_ = 0;
};

#endif  // KSNUP_UPDATE_ENTRY_H_
