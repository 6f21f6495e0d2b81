/*
 * File search records, in the layout the suite's update program knows:
 * FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC, split in two
 * 32-bit halves; a file's size is nFileSizeHigh * 2^32 + nFileSizeLow.
 */
#ifndef KSNUP_FIND_DATA_H_
#define KSNUP_FIND_DATA_H_

#include <stdint.h>

#define KSN_MAX_PATH 260
#define FILE_ATTRIBUTE_READONLY 0x01u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_NORMAL 0x80u

typedef struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
} FILETIME;

typedef struct WIN32_FIND_DATAA {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  char cFileName[KSN_MAX_PATH];
} WIN32_FIND_DATAA;

#endif /* KSNUP_FIND_DATA_H_ */
