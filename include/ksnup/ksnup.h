/*
 * The C interface of the update library.
 *
 * Update entries live under the entry numbers 1 to 99 in the per-user
 * configuration store. A number keeps its entry while other entries are
 * created and deleted; creation takes the lowest free number.
 *
 * Handles. Opening or creating an entry gives a small integer handle (never
 * 0) that names an object of this library holding the entry's number. Every
 * handle must be given back with ksnUP_FreeEntryHandle, except after a
 * successful ksnUP_DeleteEntry, which gives it back itself. The values behind
 * a handle are read from the store afresh on every call, so a change made
 * through another handle or by another program is seen at once.
 *
 * The update lock. Every function that changes stored data first takes the
 * update lock, which is bound to the calling program's executable path and
 * kept until ksnUP_FreeLock, or until the library is unloaded from the
 * process that took it (a process that found the lock already held by its
 * program, or never took it, leaves it held when it ends); while another
 * program holds it these functions return UPRC_LOCKED_BY_OTHER and change
 * nothing. Reading functions take no lock.
 *
 * Checks. A function runs its checks in this order and returns the code of
 * the first that fails, changing nothing and writing no output: the lock
 * (changing functions only), the handle (UPRC_INVALID_HANDLE), the pointers
 * (UPRC_INVALID_POINTER), the lengths of the input texts (UPRC_STRING_TOO_LONG),
 * then the function's own checks. A function that reads or writes the store
 * can also return UPRC_NOT_ENOUGH_MEMORY and UPRC_STORE_UNAVAILABLE; either
 * way nothing was changed.
 *
 * Texts are NUL-terminated byte strings of at most 256 bytes (without the
 * NUL), in the narrow code page of the suite; they are stored and given back
 * byte for byte.
 *
 * The output-buffer rule of every function that gives a text: it copies at
 * most bufferLength - 1 bytes and a NUL into buffer (nothing when
 * bufferLength is 0), always sets *requiredLength to the text's length plus
 * 1, and returns UPRC_BUFFER_OVERFLOW when that is more than bufferLength
 * (the cut copy stays in the buffer); a second call with a buffer of
 * *requiredLength bytes then gets the whole text.
 *
 * While tracing is on (KSN_TRACE), each function writes an entry and an exit
 * record to the trace, except ksnUP_FreeLock, ksnUP_AcquireLock and
 * ksnUP_ProcAddressByOrdinal, which write none, and ksnUP_FreeEntryHandle
 * with a bad handle, which writes no exit record.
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

/* Return codes. ksnUP_ReturnCodeText gives each one's name and meaning. */
#define UPRC_OK 0u                     /* the call did what it was asked */
#define UPRC_INVALID_HANDLE 6u         /* the handle names no open entry */
#define UPRC_NOT_ENOUGH_MEMORY 8u      /* memory ran out; nothing was changed */
#define UPRC_BUFFER_OVERFLOW 111u      /* the buffer is too short; the text is cut */
#define UPRC_INVALID_POINTER 4014u     /* a pointer argument is null */
#define UPRC_ENTRY_NOT_FOUND 6000u     /* no entry in use matches */
#define UPRC_INVALID_SEARCH_START 6001u /* the start number is not from 1 to 99 */
#define UPRC_PACKAGE_NOT_FOUND 6002u   /* the entry has no such package file */
#define UPRC_INVALID_ENTRY_INDEX 6003u /* the position is not from 1 to 99 */
#define UPRC_NO_FREE_ENTRY 6004u       /* all 99 entry numbers are in use */
#define UPRC_PACKAGE_LIST_FULL 6005u   /* the entry already has 99 package files */
#define UPRC_STRING_TOO_LONG 6006u     /* an input text is longer than 256 bytes */
#define UPRC_LOCKED_BY_OTHER 6007u     /* another program holds the update lock */
#define UPRC_NOT_LOCK_HOLDER 6008u     /* this program does not hold the update lock */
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

/* ---- Entries ---- */

/* Creates an entry under the lowest free number with the three texts, no
 * callback library, no package files, "never updated", and the attributes
 * word UPATTR_FILE_DRIVEN, and opens it under a new handle in *handle.
 * Changes data (takes the lock). Codes: 0, 6007, 4014 (any pointer null),
 * 6006 (a text too long), 6004 (no free number), 8. */
KSNUP_API uint32_t ksnUP_CreateUpdateEntry(const char* description, const char* sourcePath,
                                           const char* targetPath, uint32_t* handle);

/* Opens the entryIndex-th entry in use, counted from 1 in the order of the
 * entry numbers: a POSITION, not an entry number (after entry 1 is deleted,
 * position 1 is the entry that was at position 2). Codes: 0, 4014 (handle
 * null), 6003 (entryIndex not from 1 to 99), 6000 (fewer entries in use), 8. */
KSNUP_API uint32_t ksnUP_GetEntryHandle(uint32_t entryIndex, uint32_t* handle);

/* Opens the first entry in use, from entry NUMBER *startNumber upwards, whose
 * source and target paths equal the given texts byte for byte (letter case
 * counts). To find the next match, search again from the found number plus 1
 * (ksnUP_GetEntryNumber). Codes: 0, 4014 (any pointer null), 6006, 6001
 * (*startNumber not from 1 to 99), 6000 (no match), 8. */
KSNUP_API uint32_t ksnUP_FindEntry(const char* sourcePath, const char* targetPath,
                                   const uint32_t* startNumber, uint32_t* handle);

/* Gives a handle back; the stored entry stays. Codes: 0, 6 (not an open
 * handle: a bad handle writes no exit trace record). */
KSNUP_API uint32_t ksnUP_FreeEntryHandle(uint32_t handle);

/* Deletes the handle's entry from the store (its number becomes free) and
 * also gives the handle back, so the caller must not free it again. On a
 * failure the handle stays open. Changes data. Codes: 0, 6007, 6, 8. */
KSNUP_API uint32_t ksnUP_DeleteEntry(uint32_t handle);

/* ---- Properties of an open entry ---- */

/* The text getters follow the output-buffer rule. Codes: 0, 111, 6, 4014
 * (buffer or requiredLength null), 8. The setters change data. Codes: 0,
 * 6007, 6, 4014 (text null), 6006, 8. */
KSNUP_API uint32_t ksnUP_GetDescription(uint32_t handle, char* buffer, uint32_t bufferLength,
                                        uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetDescription(uint32_t handle, const char* text);
KSNUP_API uint32_t ksnUP_GetSourcePath(uint32_t handle, char* buffer, uint32_t bufferLength,
                                       uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetSourcePath(uint32_t handle, const char* text);
KSNUP_API uint32_t ksnUP_GetTargetPath(uint32_t handle, char* buffer, uint32_t bufferLength,
                                       uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetTargetPath(uint32_t handle, const char* text);
/* The callback library: empty for none, a bare name for the system loader,
 * or a Windows-form path. */
KSNUP_API uint32_t ksnUP_GetCallbackDLL(uint32_t handle, char* buffer, uint32_t bufferLength,
                                        uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetCallbackDLL(uint32_t handle, const char* text);

/* The attributes word (UPATTR_* bits). Get: 0, 6, 4014, 8. Set keeps only
 * the UPATTR_* bits and changes data: 0, 6007, 6, 8. */
KSNUP_API uint32_t ksnUP_GetEntryAttributes(uint32_t handle, uint32_t* attributes);
KSNUP_API uint32_t ksnUP_SetEntryAttributes(uint32_t handle, uint32_t attributes);

/* Package files: an ordered list of at most 99 names; a name may appear more
 * than once. Add appends (0, 6007, 6, 4014, 6006, 6005 when full, 8); remove
 * takes out the first equal name and closes the gap (0, 6007, 6, 4014, 6006,
 * 6002 when the name is not in the list, 8). Both change data. */
KSNUP_API uint32_t ksnUP_AddPackageFile(uint32_t handle, const char* packageFile);
KSNUP_API uint32_t ksnUP_RemovePackageFile(uint32_t handle, const char* packageFile);

/* ---- The update lock ---- */

/* The executable path of the program holding the lock, by the output-buffer
 * rule; an empty text when the lock is free. Codes: 0, 111, 4014. */
KSNUP_API uint32_t ksnUP_GetLockHolderName(char* holderName, uint32_t bufferLength,
                                           uint32_t* requiredLength);
/* Gives the lock back. Only a program of the holder's executable path can.
 * Codes: 0, 6008 (held by another program, or free). Not traced. */
KSNUP_API uint32_t ksnUP_FreeLock(void);
/* 1 when this program holds the lock afterwards (or there is no lock section),
 * 0 when another program holds it. Never waits. Not traced. */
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
 * are described in <ksnup/update_entry.h>. Not traced. */
KSNUP_API void* ksnUP_ProcAddressByOrdinal(uint32_t ordinal);

/* ---- Extensions beyond the suite's interface (ordinals 400 and up) ---- */

/* The index-th package file of the handle's entry, counted from 1 in list
 * order, by the output-buffer rule. List them by raising index from 1 until
 * UPRC_PACKAGE_NOT_FOUND. Codes: 0, 111, 6, 4014 (buffer or requiredLength
 * null), 6002 (index 0 or past the last package file: nothing written), 8.
 * Ordinal 400. */
KSNUP_API uint32_t ksnUP_GetPackageFile(uint32_t handle, uint32_t index, char* buffer,
                                        uint32_t bufferLength, uint32_t* requiredLength);

/* The entry number (1 to 99) of the handle's entry: the number that names it
 * in the store and stays while other entries come and go. Does not read the
 * store. Codes: 0, 6, 4014 (number null). Ordinal 401. */
KSNUP_API uint32_t ksnUP_GetEntryNumber(uint32_t handle, uint32_t* number);

/* A static text naming a return code and saying what it means, in the form
 * "NAME: meaning", for example "UPRC_ENTRY_NOT_FOUND: no such entry". A code
 * this library does not return gives "unknown return code" (no name). Never
 * null; valid while the library is loaded. Ordinal 402. */
KSNUP_API const char* ksnUP_ReturnCodeText(uint32_t code);

/* Whether an update of the handle's entry must first check the source's
 * signed manifest: 1 or 0. An entry that never had it set reads 0; deleting
 * the entry clears it. Get: 0, 6, 4014 (required null), 8; ordinal 403. Set
 * stores any nonzero value as 1 and changes data: 0, 6007, 6, 8; ordinal
 * 404. */
KSNUP_API uint32_t ksnUP_GetRequireSignature(uint32_t handle, uint32_t* required);
KSNUP_API uint32_t ksnUP_SetRequireSignature(uint32_t handle, uint32_t required);

/* The rest of the signed-source policy of the handle's entry; deleting the
 * entry clears all of it.
 * - The signed name: the name the source's manifest must bear, empty for
 *   none. Get follows the text getters' buffer rule; Set takes up to 256
 *   bytes, "" clears it. Ordinals 410 and 411.
 * - The signatures required: distinct trusted keys that must have signed
 *   the manifest, 1 to 9 (1 when never set); Set stores 0 as 1 and anything
 *   above 9 as 9. Ordinals 412 and 413.
 * - The freshness in hours: how old the source's timestamp may be, 0 (no
 *   timestamp needed, the default) to 8760; Set stores anything above 8760
 *   as 8760. Ordinals 414 and 415.
 * Codes as for the signature requirement and the text getters and setters. */
KSNUP_API uint32_t ksnUP_GetSignedName(uint32_t handle, char* buffer, uint32_t bufferLength,
                                       uint32_t* requiredLength);
KSNUP_API uint32_t ksnUP_SetSignedName(uint32_t handle, const char* name);
KSNUP_API uint32_t ksnUP_GetSignaturesRequired(uint32_t handle, uint32_t* count);
KSNUP_API uint32_t ksnUP_SetSignaturesRequired(uint32_t handle, uint32_t count);
KSNUP_API uint32_t ksnUP_GetFreshnessHours(uint32_t handle, uint32_t* hours);
KSNUP_API uint32_t ksnUP_SetFreshnessHours(uint32_t handle, uint32_t hours);

/* Whether the handle's entry is held: 1 or 0. The update program leaves a
 * held entry alone when it updates every entry, and updates it by its number
 * only when forced. An entry that never had it set reads 0; deleting the
 * entry clears it. Codes as for the signature requirement; ordinals 420 (get)
 * and 421 (set). */
KSNUP_API uint32_t ksnUP_GetHeld(uint32_t handle, uint32_t* held);
KSNUP_API uint32_t ksnUP_SetHeld(uint32_t handle, uint32_t held);

/* Whether an update of the handle's FileDriven entry also removes each file
 * an earlier update of the entry placed that the source no longer has: 1 or
 * 0, 0 for an entry that never had it set; deleting the entry clears it.
 * Codes as for the signature requirement; ordinals 422 (get) and 423 (set). */
KSNUP_API uint32_t ksnUP_GetRemoveDropped(uint32_t handle, uint32_t* remove);
KSNUP_API uint32_t ksnUP_SetRemoveDropped(uint32_t handle, uint32_t remove);

#ifdef __cplusplus
}
#endif

#endif /* KSNUP_KSNUP_H_ */
