/*
 * The C interface of the update library.
 *
 * Update entries (numbers 1 to 99 in the per-user configuration store) are
 * created, opened, changed and deleted through small integer handles. Every
 * function returns one of the UPRC_* codes. Functions that change stored data
 * first take the update lock, which is bound to the calling program's
 * executable path and kept until ksnUP_FreeLock or until the library is
 * unloaded; while another program holds it they return UPRC_LOCKED_BY_OTHER.
 *
 * Input texts are NUL-terminated and at most 256 bytes long. Getters copy at
 * most bufferLength - 1 bytes and a NUL, always report the value's length
 * plus 1 in *requiredLength, and return UPRC_BUFFER_OVERFLOW when that is
 * more than bufferLength (the cut copy stays in the buffer).
 *
 * A handle names the entry it opened. Once that entry is deleted, through
 * any handle or by any program, every call on the handle but
 * ksnUP_FreeEntryHandle returns UPRC_INVALID_HANDLE and changes nothing, also
 * after a new entry has taken its number. A thread may close a handle while
 * another uses it; the other's calls then return UPRC_INVALID_HANDLE.
 *
 * Compiles as C99 and as C++.
 */
#ifndef KSNUP_KSNUP_H_
#define KSNUP_KSNUP_H_

#include <stdint.h>

#include "ksnup/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UPRC_OK 0u
#define UPRC_INVALID_HANDLE 6u
#define UPRC_NOT_ENOUGH_MEMORY 8u
#define UPRC_BUFFER_OVERFLOW 111u
#define UPRC_INVALID_POINTER 4014u
#define UPRC_ENTRY_NOT_FOUND 6000u
#define UPRC_INVALID_SEARCH_START 6001u
#define UPRC_PACKAGE_NOT_FOUND 6002u
#define UPRC_INVALID_ENTRY_INDEX 6003u
#define UPRC_NO_FREE_ENTRY 6004u
#define UPRC_PACKAGE_LIST_FULL 6005u
#define UPRC_STRING_TOO_LONG 6006u
#define UPRC_LOCKED_BY_OTHER 6007u
#define UPRC_NOT_LOCK_HOLDER 6008u
/* The configuration store could not be read or written; nothing was changed.
 * Any function that reads or writes entries may return it; the message log
 * names the store's file and the cause. */
#define UPRC_STORE_UNAVAILABLE 6009u

/* The longest input text, in bytes without the NUL. */
#define UPRC_MAX_TEXT_LENGTH 256u

/* Bits of the attributes word; every other bit is ignored and reads as 0. */
#define UPATTR_FILE_DRIVEN 0x001u
#define UPATTR_PKG_DRIVEN 0x004u
#define UPATTR_SUB_DIRECTORY 0x008u
#define UPATTR_ONE_PASS 0x010u
#define UPATTR_BACKLEVEL 0x100u

/* Entries. */
KSNUP_API uint32_t ksnUP_CreateUpdateEntry(const char* description, const char* sourcePath,
                                           const char* targetPath, uint32_t* handle);
KSNUP_API uint32_t ksnUP_GetEntryHandle(uint32_t entryIndex, uint32_t* handle);
KSNUP_API uint32_t ksnUP_FindEntry(const char* sourcePath, const char* targetPath,
                                   const uint32_t* startNumber, uint32_t* handle);
KSNUP_API uint32_t ksnUP_FreeEntryHandle(uint32_t handle);
KSNUP_API uint32_t ksnUP_DeleteEntry(uint32_t handle);

/* Properties. */
KSNUP_API uint32_t ksnUP_GetDescription(uint32_t handle, char* buffer, uint32_t bufferLength,
                                        uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetDescription(uint32_t handle, const char* text);
KSNUP_API uint32_t ksnUP_GetSourcePath(uint32_t handle, char* buffer, uint32_t bufferLength,
                                       uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetSourcePath(uint32_t handle, const char* text);
KSNUP_API uint32_t ksnUP_GetTargetPath(uint32_t handle, char* buffer, uint32_t bufferLength,
                                       uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetTargetPath(uint32_t handle, const char* text);
KSNUP_API uint32_t ksnUP_GetCallbackDLL(uint32_t handle, char* buffer, uint32_t bufferLength,
                                        uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetCallbackDLL(uint32_t handle, const char* text);
KSNUP_API uint32_t ksnUP_GetEntryAttributes(uint32_t handle, uint32_t* attributes);
KSNUP_API uint32_t ksnUP_SetEntryAttributes(uint32_t handle, uint32_t attributes);
KSNUP_API uint32_t ksnUP_AddPackageFile(uint32_t handle, const char* packageFile);
KSNUP_API uint32_t ksnUP_RemovePackageFile(uint32_t handle, const char* packageFile);

/* The update lock. */
KSNUP_API uint32_t ksnUP_GetLockHolderName(char* holderName, uint32_t bufferLength,
                                           uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_FreeLock(void);
/* 1 when this program holds the lock afterwards (or there is no lock section),
 * 0 when another program holds it. Never waits. */
KSNUP_API int32_t ksnUP_AcquireLock(void);

/* Whether the writers of this program are guarded by the update lock:
 *   KSNUP_LOCK_GUARDED    the lock section is in use;
 *   KSNUP_LOCK_UNGUARDED  there is no lock section (for example its folder
 *                         belongs to another user, or the disk is full), so
 *                         writers go ahead without excluding each other;
 *   KSNUP_LOCK_DAMAGED    another program shortened or removed the section
 *                         while it was in use (or it cannot be read), so
 *                         nobody can tell who holds the lock and every
 *                         writer is refused until ksnUP_BreakLock clears it.
 * When `reason` and `requiredLength` are both given, the reason in words
 * (empty when guarded) is copied with the getters' rule: at most
 * bufferLength - 1 characters and a NUL, its length plus 1 in
 * *requiredLength. Not traced, never waits for a store. */
#define KSNUP_LOCK_UNGUARDED 0
#define KSNUP_LOCK_GUARDED 1
#define KSNUP_LOCK_DAMAGED 2
KSNUP_API int32_t ksnUP_GetLockState(char* reason, uint32_t bufferLength,
                                     uint32_t* requiredLength);

/* Empties the update lock whoever holds it, for a tool that has made sure
 * the holder no longer runs (a holder killed without the unload step keeps
 * the lock for as long as any program has the library loaded). Also mends a
 * damaged section. 1 when the lock is free afterwards; 0 when there is no
 * lock section or it cannot be written. Not traced. */
KSNUP_API int32_t ksnUP_BreakLock(void);

/* The address behind an export ordinal of the suite, or null for an unknown
 * ordinal. Functions give their own address; members, constructors and data
 * are described in <ksnup/update_entry.h>. */
KSNUP_API void* ksnUP_ProcAddressByOrdinal(uint32_t ordinal);

#ifdef __cplusplus
}
#endif

#endif /* KSNUP_KSNUP_H_ */
