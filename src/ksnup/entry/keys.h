// The keys under which an update entry lives in the configuration store.
//
// Every attribute has a template with "%1" for the entry number; a package
// file's template also has "%2" for its position. The templates, like the
// status texts, are constants of the library that exist from load to unload.
#ifndef KSNUP_ENTRY_KEYS_H_
#define KSNUP_ENTRY_KEYS_H_

#include <cstdint>

#include "ksncore/config_string.h"

namespace ksnup {

// The identity that binds every update entry to the store.
extern const ConfigString kEntriesIdentifier;  // "Update entries"
extern const char* const kEntriesComponent;    // "Update"
extern const char* const kEntriesScope;        // ">>CURUSER"
inline constexpr int32_t kEntriesKind = 3;
inline constexpr int32_t kEntriesOptions = 0;

extern const ConfigString kStatusKey;        // "UPDT.%1.Status"
extern const ConfigString kDescriptionKey;   // "UPDT.%1.Description"
extern const ConfigString kSourceKey;        // "UPDT.%1.Source"
extern const ConfigString kTargetKey;        // "UPDT.%1.Target"
extern const ConfigString kTimeKey;          // "UPDT.%1.Time"
extern const ConfigString kOnePassKey;       // "UPDT.%1.OnePass"
extern const ConfigString kSubDirectoryKey;  // "UPDT.%1.SubDirectory"
extern const ConfigString kPkgDrivenKey;     // "UPDT.%1.PkgDriven"
extern const ConfigString kFileDrivenKey;    // "UPDT.%1.FileDriven"
extern const ConfigString kBacklevelKey;     // "UPDT.%1.Backlevel"
extern const ConfigString kCallbackDLLKey;   // "UPDT.%1.CallbackDLL"
extern const ConfigString kPackageKey;       // "UPDT.%1.Package.%2."
extern const ConfigString kIdentityKey;      // "UPDT.%1.Identity"
// Not one of the suite's attributes: an entry made before it existed has no
// such key and reads as not requiring a signature.
extern const ConfigString kRequireSignatureKey;  // "UPDT.%1.RequireSignature"
// The signed-source policy beside it.
extern const ConfigString kSignedNameKey;          // "UPDT.%1.SignedName"
extern const ConfigString kSignaturesRequiredKey;  // "UPDT.%1.SignaturesRequired"
extern const ConfigString kFreshnessHoursKey;      // "UPDT.%1.FreshnessHours"
// Not the suite's either, and absent in older entries, which read as not
// held and as keeping the files their source dropped.
extern const ConfigString kHeldKey;           // "UPDT.%1.Held"
extern const ConfigString kRemoveDroppedKey;  // "UPDT.%1.RemoveDropped"

// Flag values as stored, and the empty text of a cleared attribute.
extern const ConfigString kFlagSetText;    // "1"
extern const ConfigString kFlagClearText;  // "0"
extern const ConfigString kEmptyText;      // ""

// The template with its first "%1" replaced by the entry number in decimal;
// a template without "%1" comes back unchanged.
ConfigString buildKey(const ConfigString& keyTemplate, int32_t entry);
// As above, then the first "%2" of that result replaced by the package number.
ConfigString buildKey(const ConfigString& keyTemplate, int32_t entry, int32_t package);

}  // namespace ksnup

#endif  // KSNUP_ENTRY_KEYS_H_
