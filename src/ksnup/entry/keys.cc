// The key templates of an update entry and the one way keys are made from them.
//
// A key is built into a single string whose room is reserved up front, so a
// key costs one allocation and no search beyond the two placeholders.
#include "ksnup/entry/keys.h"

#include <charconv>
#include <string_view>

#include "ksnup/common/init_order.h"
#include "ksnup/common/placeholder.h"

namespace ksnup {

const ConfigString kEntriesIdentifier KSNUP_STATIC_OBJECT("Update entries");
const char* const kEntriesComponent = "Update";
const char* const kEntriesScope = ">>CURUSER";

const ConfigString kStatusKey KSNUP_STATIC_OBJECT("UPDT.%1.Status");
const ConfigString kDescriptionKey KSNUP_STATIC_OBJECT("UPDT.%1.Description");
const ConfigString kSourceKey KSNUP_STATIC_OBJECT("UPDT.%1.Source");
const ConfigString kTargetKey KSNUP_STATIC_OBJECT("UPDT.%1.Target");
const ConfigString kTimeKey KSNUP_STATIC_OBJECT("UPDT.%1.Time");
const ConfigString kOnePassKey KSNUP_STATIC_OBJECT("UPDT.%1.OnePass");
const ConfigString kSubDirectoryKey KSNUP_STATIC_OBJECT("UPDT.%1.SubDirectory");
const ConfigString kPkgDrivenKey KSNUP_STATIC_OBJECT("UPDT.%1.PkgDriven");
const ConfigString kFileDrivenKey KSNUP_STATIC_OBJECT("UPDT.%1.FileDriven");
const ConfigString kBacklevelKey KSNUP_STATIC_OBJECT("UPDT.%1.Backlevel");
const ConfigString kCallbackDLLKey KSNUP_STATIC_OBJECT("UPDT.%1.CallbackDLL");
const ConfigString kPackageKey KSNUP_STATIC_OBJECT("UPDT.%1.Package.%2.");
const ConfigString kIdentityKey KSNUP_STATIC_OBJECT("UPDT.%1.Identity");
const ConfigString kRequireSignatureKey KSNUP_STATIC_OBJECT("UPDT.%1.RequireSignature");
const ConfigString kSignedNameKey KSNUP_STATIC_OBJECT("UPDT.%1.SignedName");
const ConfigString kSignaturesRequiredKey KSNUP_STATIC_OBJECT("UPDT.%1.SignaturesRequired");
const ConfigString kFreshnessHoursKey KSNUP_STATIC_OBJECT("UPDT.%1.FreshnessHours");
// The hold and the removal of dropped files.
const ConfigString kHeldKey KSNUP_STATIC_OBJECT("UPDT.%1.Held");
const ConfigString kRemoveDroppedKey KSNUP_STATIC_OBJECT("UPDT.%1.RemoveDropped");

const ConfigString kFlagSetText KSNUP_STATIC_OBJECT("1");
const ConfigString kFlagClearText KSNUP_STATIC_OBJECT("0");
const ConfigString kEmptyText KSNUP_STATIC_OBJECT("");

namespace {

// "-2147483648" is the longest decimal text of a 32-bit number.
constexpr std::size_t kMaxNumberText = 11;

struct NumberText {
  char digits[kMaxNumberText];
  std::size_t length;
};

NumberText decimal(int32_t number) {
  NumberText out;
  // to_chars writes no leading zeros and no plus sign, as the keys need.
  out.length = static_cast<std::size_t>(
      std::to_chars(out.digits, out.digits + kMaxNumberText, number).ptr - out.digits);
  return out;
}

// The key has room reserved for the numbers already, so no reallocation
// happens here.
void replaceFirst(std::string& key, std::string_view placeholder, const NumberText& number) {
  ksnup::replaceFirst(key, placeholder, std::string_view(number.digits, number.length));
}

}  // namespace

ConfigString buildKey(const ConfigString& keyTemplate, int32_t entry) {
  ConfigString key;
  key.text.reserve(keyTemplate.size() + kMaxNumberText);
  key.text.assign(keyTemplate.text);
  replaceFirst(key.text, "%1", decimal(entry));
  return key;
}

ConfigString buildKey(const ConfigString& keyTemplate, int32_t entry, int32_t package) {
  ConfigString key;
  key.text.reserve(keyTemplate.size() + 2 * kMaxNumberText);
  key.text.assign(keyTemplate.text);
  // The package number goes into the result of the first replacement, not
  // into the template, so the two steps behave like two substitutions.
  replaceFirst(key.text, "%1", decimal(entry));
  replaceFirst(key.text, "%2", decimal(package));
  return key;
}

}  // namespace ksnup
