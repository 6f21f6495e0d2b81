// The load and unload steps of libksnup.so.
//
// One static object stands for the library being loaded: its constructor is
// the attach step and its destructor the detach step. Its init priority puts
// it after the entry table and the constant texts, so the attach step runs
// once they exist and the detach step before they are destroyed. Only the
// shared library contains this file; the static archive that unit tests link
// has no load step, so there the process has no lock section.
#include "ksnup/api/entry_table.h"
#include "ksnup/common/init_order.h"
#include "ksnup/api/update_lock.h"

namespace {

class LoadedLibrary {
 public:
  LoadedLibrary() {
    // The table must be there before anything of the library can run.
    (void)ksnup::entryTable();
    ksnup::attachUpdateLock();
  }
  ~LoadedLibrary() { ksnup::detachUpdateLock(); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
};

LoadedLibrary theLoadedLibrary KSNUP_LOAD_STEP;

}  // namespace
