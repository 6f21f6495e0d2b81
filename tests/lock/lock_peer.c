/*
 * lock_peer: a C program on libksnup.so that drives the update lock for the
 * lock's process tests. It reads one command per line from standard input
 * and answers each with one line on standard output:
 *
 *   acquire     the result of ksnUP_AcquireLock ("1" or "0")
 *   free        the return code of ksnUP_FreeLock
 *   holder [N]  "<code> <required length> <text>" of ksnUP_GetLockHolderName
 *               with a buffer of N bytes (default 600)
 *   race N      N rounds of: acquire; when that reports 1, the holder must be
 *               this program's own path and freeing must succeed. Answers
 *               "<rounds won> <rounds in which another program had the lock
 *               although this one was told it held it>"
 *   state       "<state> <reason>" of ksnUP_GetLockState
 *   break       the result of ksnUP_BreakLock ("1" or "0")
 *   quit        "bye", then a normal exit, so the library's unload step runs
 *
 * Anything else answers "unknown". End of input ends it like quit, silently.
 * Written in C99 (with POSIX's readlink) to show the header serves C callers.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ksnup/ksnup.h>

#define HOLDER_BUFFER 600

/* This program's path as the library records it: cut to 511 bytes. */
static void ownPath(char* path, size_t size) {
  ssize_t n = readlink("/proc/self/exe", path, size - 1);
  if (n < 0) n = 0;
  if (n > 511) n = 511;
  path[n] = '\0';
}

static void answerHolder(uint32_t bufferLength) {
  char buffer[HOLDER_BUFFER];
  uint32_t required = 0;
  uint32_t code;
  buffer[0] = '\0';
  if (bufferLength > HOLDER_BUFFER) bufferLength = HOLDER_BUFFER;
  code = ksnUP_GetLockHolderName(buffer, bufferLength, &required);
  printf("%lu %lu %s\n", (unsigned long)code, (unsigned long)required, buffer);
}

static void answerRace(long rounds) {
  char self[HOLDER_BUFFER];
  char holder[HOLDER_BUFFER];
  long won = 0;
  long faults = 0;
  long i;
  ownPath(self, sizeof self);
  for (i = 0; i < rounds; ++i) {
    uint32_t required = 0;
    if (ksnUP_AcquireLock() != 1) continue;
    ++won;
    holder[0] = '\0';
    ksnUP_GetLockHolderName(holder, sizeof holder, &required);
    if (strcmp(holder, self) != 0 || ksnUP_FreeLock() != UPRC_OK) ++faults;
  }
  printf("%ld %ld\n", won, faults);
}

int main(void) {
  char line[256];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char* end = strchr(line, '\n');
    if (end != NULL) *end = '\0';
    if (strcmp(line, "acquire") == 0) {
      printf("%ld\n", (long)ksnUP_AcquireLock());
    } else if (strcmp(line, "free") == 0) {
      printf("%lu\n", (unsigned long)ksnUP_FreeLock());
    } else if (strcmp(line, "holder") == 0) {
      answerHolder(HOLDER_BUFFER);
    } else if (strncmp(line, "holder ", 7) == 0) {
      answerHolder((uint32_t)strtoul(line + 7, NULL, 10));
    } else if (strncmp(line, "race ", 5) == 0) {
      answerRace(strtol(line + 5, NULL, 10));
    } else if (strcmp(line, "state") == 0) {
      char reason[1024];
      uint32_t required = 0;
      int32_t state = ksnUP_GetLockState(reason, sizeof reason, &required);
      printf("%ld %s\n", (long)state, reason);
    } else if (strcmp(line, "break") == 0) {
      printf("%ld\n", (long)ksnUP_BreakLock());
    } else if (strcmp(line, "quit") == 0) {
      printf("bye\n");
      fflush(stdout);
      return 0;
    } else {
      printf("unknown\n");
    }
    fflush(stdout);
  }
  return 0;
}
