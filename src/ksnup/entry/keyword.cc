// PiUpKeyword as an object: its binding to the store of update entries, the
// copying and comparison of that binding, and the in-memory copies of one
// entry's attributes. The store operations live in attributes.cc and
// package_list.cc.
#include "ksnup/entry/keys.h"
#include "ksnup/update_entry.h"

PiUpKeyword::PiUpKeyword(int32_t writable)
    : PiBbIdentifierBasedKeyWord(ksnup::kEntriesIdentifier, ConfigString(ksnup::kEntriesComponent),
                                 ConfigString(ksnup::kEntriesScope), ksnup::kEntriesKind,
                                 ksnup::kEntriesOptions),
      writable_(writable) {}

// A copy shares the binding and nothing else: its in-memory attributes start
// empty and it may not save (writable_ 0), as an object nobody loaded.
PiUpKeyword::PiUpKeyword(const PiUpKeyword& other)
    : PiBbIdentifierBasedKeyWord(other), writable_(0) {}

PiUpKeyword& PiUpKeyword::operator=(const PiUpKeyword& other) {
  if (this != &other) PiAdConfiguration::assign(&other);
  return *this;
}

PiUpKeyword::~PiUpKeyword() = default;

bool PiUpKeyword::operator==(const PiUpKeyword& other) const {
  return PiAdConfiguration::isEqual(&other) != 0;
}

bool PiUpKeyword::operator!=(const PiUpKeyword& other) const { return !(*this == other); }

int32_t PiUpKeyword::getReserved() const { return 0; }

ConfigString PiUpKeyword::getTime() const { return time_; }
void PiUpKeyword::setTime(const ConfigString& value) { time_ = value; }
ConfigString PiUpKeyword::getStatus() const { return status_; }
void PiUpKeyword::setStatus(const ConfigString& value) { status_ = value; }
ConfigString& PiUpKeyword::getDescription() { return description_; }
void PiUpKeyword::setDescription(const ConfigString& value) { description_ = value; }
ConfigString PiUpKeyword::getTarget() const { return target_; }
void PiUpKeyword::setTarget(const ConfigString& value) { target_ = value; }
ConfigString PiUpKeyword::getSource() const { return source_; }
void PiUpKeyword::setSource(const ConfigString& value) { source_ = value; }
ConfigString PiUpKeyword::getCallbackDLL() const { return callbackDLL_; }
void PiUpKeyword::setCallbackDLL(const ConfigString& value) { callbackDLL_ = value; }

int32_t PiUpKeyword::getOnePass() const { return onePass_; }
void PiUpKeyword::setOnePass(int32_t value) { onePass_ = value; }
int32_t PiUpKeyword::getBacklevel() const { return backlevel_; }
void PiUpKeyword::setBacklevel(int32_t value) { backlevel_ = value; }
int32_t PiUpKeyword::getSubDirectory() const { return subDirectory_; }
void PiUpKeyword::setSubDirectory(int32_t value) { subDirectory_ = value; }
int32_t PiUpKeyword::getPkgDriven() const { return pkgDriven_; }
void PiUpKeyword::setPkgDriven(int32_t value) { pkgDriven_ = value; }
int32_t PiUpKeyword::getFileDriven() const { return fileDriven_; }
void PiUpKeyword::setFileDriven(int32_t value) { fileDriven_ = value; }
