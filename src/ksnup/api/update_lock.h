// The update lock: which program may change the stored update entries.
//
// The lock is a 512-byte block shared by every process of the user. It holds
// the executable path of the program that holds the lock as a NUL-terminated
// text, or an empty text when the lock is free. The lock belongs to a path,
// not to a process: every process started from the holder's executable counts
// as the holder, and any one of them that frees the lock gives it up for all
// of them.
//
// Unloading is narrower: a process gives the lock up at unload only when it
// took the lock itself (its own acquire found the lock free and wrote its
// path) and has not seen it freed or taken over since. A process that only
// loaded the library, or that found the lock already held by its path, leaves
// the lock as it found it, so a short command of the same executable that
// ends does not open the lock under a long run that holds it. What a process
// cannot see is a free and a new acquire by other processes of its path
// between two of its own looks at the block; its unload would then free the
// newcomer's lock, as an explicit free would have.
//
// The lock logic below works on any such block (tests use plain memory); a
// null block stands for a section that could not be set up, in which case
// writers go ahead unguarded. The process's own block and program path are
// set up by the library's load step (attachUpdateLock) and given up by its
// unload step (detachUpdateLock); ksnUP_AcquireLock, ksnUP_FreeLock and
// ksnUP_GetLockHolderName work on them.
#ifndef KSNUP_API_UPDATE_LOCK_H_
#define KSNUP_API_UPDATE_LOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ksnup {

// The size of the shared block, and the longest program path it records
// (one byte is always left for the NUL).
inline constexpr std::size_t kLockBlockSize = 512;
inline constexpr std::size_t kProgramPathLimit = kLockBlockSize - 1;

// The block's holder text: the bytes up to its first NUL, never more than
// kLockBlockSize of them. Empty for a null block.
std::string_view lockHolder(const char* block);

// 1 when `programPath` holds the lock afterwards (taking a free lock, or
// finding it held by the same path) or when there is no block; 0 when
// another path holds it. Never waits.
int32_t acquireLock(char* block, std::string_view programPath);

// Whether a look at the block that turned `before` into `after` leaves this
// process the taker of the lock, from `tookBefore`: taking a free lock makes
// it the taker; any text other than its own path (freed, broken, taken by
// another program) ends that.
bool tookLockAfter(bool tookBefore, std::string_view before, std::string_view after,
                   std::string_view programPath);

// UPRC_OK after emptying a block held by `programPath`; UPRC_NOT_LOCK_HOLDER
// for a block held by another path, a free block, or no block, all unchanged.
uint32_t freeLock(char* block, std::string_view programPath);

// The unload step's release: gives the lock up when `programPath` holds it
// and this process took it (`tookLock`); otherwise leaves the block alone.
void releaseOnDetach(char* block, std::string_view programPath, bool tookLock);

// The load step: opens (or creates) the process's lock section and records
// the program path. Never fails; without a section the process runs as if
// the lock were always its own.
void attachUpdateLock() noexcept;

// The unload step: frees the lock if this process took it and this program
// still holds it, then closes the section.
void detachUpdateLock() noexcept;

// ksnUP_GetLockState: KSNUP_LOCK_GUARDED, _UNGUARDED or _DAMAGED, with the
// reason in words (empty when guarded).
int32_t lockState(std::string* reason);

// ksnUP_BreakLock: empties the section whoever holds it, mending one that
// was shortened and taking up a fresh one in place of one that was removed.
// 1 when the section is free afterwards, 0 when there is none or it cannot
// be written.
int32_t breakLock();

}  // namespace ksnup

#endif  // KSNUP_API_UPDATE_LOCK_H_
