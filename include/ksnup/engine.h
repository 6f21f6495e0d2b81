// Engine helpers for the suite's update program while it runs an update.
//
// Paths are Windows-form texts ("C:\dir\file", "\\server\share\dir") in the
// active narrow code page; the library maps them onto the host file system
// (see the README for the drive map). Failures are recorded in the message
// log and answered with small results of each function's own.
#ifndef KSNUP_ENGINE_H_
#define KSNUP_ENGINE_H_

#include <cstdint>

#include "ksncore/config_string.h"
#include "ksnup/export.h"
#include "ksnup/find_data.h"

class PiUpEntry;

// Message reporting. Texts come from the message resource "KSNUPRES.DLL";
// the first "%1" is replaced by insert1, then the first "%2" of the result by
// insert2 (a null insert counts as empty). The logging functions return 1;
// the message box functions return the button and record the text after the
// box has been closed.
KSNUP_API int32_t logMessageNumber(int32_t messageNumber);
KSNUP_API int32_t logMessageWithInsert(int32_t messageNumber, const char* insert1);
KSNUP_API int32_t logMessageWithTwoInserts(int32_t messageNumber, const char* insert1,
                                           const char* insert2);
KSNUP_API int32_t logMessageText(const ConfigString& text);
KSNUP_API int32_t showMessageWithInsert(void* owner, int32_t messageNumber, int32_t reserved,
                                        uint32_t style, const char* insert1);
KSNUP_API int32_t showMessageWithTwoInserts(void* owner, int32_t messageNumber, int32_t reserved,
                                            uint32_t style, const char* insert1,
                                            const char* insert2);
KSNUP_API int32_t showMessageWithMessageInsert(void* owner, int32_t messageNumber,
                                               int32_t reserved, uint32_t style,
                                               int32_t insertMessageNumber);
KSNUP_API int32_t showMessageNumber(void* owner, int32_t messageNumber, int32_t reserved,
                                    uint32_t style);

// Reads the next "MBRF " (kind 1) or "DLTF " (kind 0) line of a package list
// from the descriptor's current position. Returns the line's length without
// its CR LF and puts the name at the start of `buffer` (room for lineLimit + 1
// bytes), or returns 0 at the end of the file or on a read error. Afterwards
// the descriptor stands just after the last line consumed.
KSNUP_API int32_t readPackageListRecord(int fd, char* buffer, int32_t lineLimit,
                                        int32_t* recordKind);

// -1, 0 or 1 as the first record's last-write time is earlier, equal or later.
KSNUP_API int32_t compareLastWriteTime(WIN32_FIND_DATAA first, WIN32_FIND_DATAA second);
// The first record's file size minus the second's.
KSNUP_API int64_t fileSizeDifference(const WIN32_FIND_DATAA* first,
                                     const WIN32_FIND_DATAA* second);

struct SourceTargetPaths {
  ConfigString source;
  ConfigString target;
};
// Compares the level files "QPTFIDX" of the source and target directories:
// 0 same level, 1 source level file missing or unreadable, 2 a level text
// not of the form "V?R?M?", 3 the levels differ.
KSNUP_API int32_t checkProductLevel(const SourceTargetPaths& paths);

// 1 when the path starts with two backslashes and goes on.
KSNUP_API int32_t isUncPath(const char* path);
// Creates every directory before the path's last backslash; 1 when they all
// exist afterwards, 0 on failure.
KSNUP_API int32_t createDirectoryPath(ConfigString path);

// The callback library named by the entry's stored CallbackDLL, or null.
KSNUP_API void* loadCallbackLibrary(PiUpEntry* entry);
KSNUP_API int32_t freeCallbackLibrary(void* module);
// Each calls its entry point with the module and returns its result; 0 for
// a null module or a missing entry point.
using UpdateCallback = int32_t (*)(void* module);
KSNUP_API int32_t callPreUpdateCallback(void* module);
KSNUP_API int32_t callPostUpdateCallback(void* module);
KSNUP_API int32_t callPreMigrationCallback(void* module);
KSNUP_API int32_t callPostMigrationCallback(void* module);

#endif  // KSNUP_ENGINE_H_
