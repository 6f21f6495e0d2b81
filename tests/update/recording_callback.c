/*
 * A callback library for the update program's tests. It exports all four
 * entry points; each appends its name to the file named by
 * KSNUP_TEST_CALLBACK_LOG (when set), so a test sees which were called and
 * in which order. The pre-update callback answers KSNUP_TEST_PRE_RESULT and
 * the post-update callback KSNUP_TEST_POST_RESULT (0 when unset). It is
 * built against the installed <ksnup/callback.h> as any callback library is.
 */
#include <ksnup/callback.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void record(const char* name) {
  const char* path = getenv("KSNUP_TEST_CALLBACK_LOG");
  FILE* log;
  if (path == NULL) return;
  log = fopen(path, "a");
  if (log == NULL) return;
  fprintf(log, "%s\n", name);
  fclose(log);
}

static int32_t resultOf(const char* variable) {
  const char* text = getenv(variable);
  return text == NULL ? 0 : (int32_t)atoi(text);
}

KSNUP_CALLBACK_EXPORT int32_t ksnUP_PreUpdateCallback(void* module) {
  (void)module;
  record("pre-update");
  return resultOf("KSNUP_TEST_PRE_RESULT");
}

KSNUP_CALLBACK_EXPORT int32_t ksnUP_PostUpdateCallback(void* module) {
  (void)module;
  record("post-update");
  return resultOf("KSNUP_TEST_POST_RESULT");
}

KSNUP_CALLBACK_EXPORT int32_t ksnUP_PreMigrationCallback(void* module) {
  (void)module;
  record("pre-migration");
  return 0;
}

KSNUP_CALLBACK_EXPORT int32_t ksnUP_PostMigrationCallback(void* module) {
  (void)module;
  record("post-migration");
  return 0;
}
