/*
 * The entry points of an update entry's callback library, for the developer
 * who writes one. C99 and C++.
 *
 * An entry's callback library (its CallbackDLL property: a path, or a name
 * the dynamic loader finds) is loaded by the update program for one update
 * run and unloaded when the run ends. The program looks each entry point up
 * by the name below when it calls it; a library may leave out any of them,
 * and a missing one is recorded in the message log and counts as the answer 0.
 * A library that cannot be loaded stops the update before anything changes.
 *
 * Each entry point has the type ksnUP_UpdateCallback: it is given the module
 * handle of its own library (the handle the loader gave the update program)
 * and answers 0 to go on, anything else to say no. It runs in the update
 * program's process and thread, with the update lock held.
 *
 *   ksnUP_PreUpdateCallback   called once the plan shows work to do, before
 *                             anything of the target is touched. Any answer
 *                             but 0 vetoes the update: nothing is changed and
 *                             the run reports the entry vetoed.
 *   ksnUP_PostUpdateCallback  called once every file is in place. Any answer
 *                             but 0 fails the update, which is rolled back
 *                             unless the run keeps it (ksnup update
 *                             --keep-on-callback-failure). A run interrupted
 *                             after its commit calls it when the next run
 *                             finishes that update.
 *   ksnUP_PreMigrationCallback, ksnUP_PostMigrationCallback
 *                             part of the callback interface and looked up by
 *                             these names, but never called by the update
 *                             program.
 *
 * A library built with a hidden default visibility exports each entry point
 * it defines with KSNUP_CALLBACK_EXPORT.
 */
#ifndef KSNUP_CALLBACK_H_
#define KSNUP_CALLBACK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*ksnUP_UpdateCallback)(void* module);

#define KSNUP_PRE_UPDATE_CALLBACK_NAME "ksnUP_PreUpdateCallback"
#define KSNUP_POST_UPDATE_CALLBACK_NAME "ksnUP_PostUpdateCallback"
#define KSNUP_PRE_MIGRATION_CALLBACK_NAME "ksnUP_PreMigrationCallback"
#define KSNUP_POST_MIGRATION_CALLBACK_NAME "ksnUP_PostMigrationCallback"

#define KSNUP_CALLBACK_EXPORT __attribute__((visibility("default")))

/* Declared here so that a library's definitions are checked against the type. */
KSNUP_CALLBACK_EXPORT int32_t ksnUP_PreUpdateCallback(void* module);
KSNUP_CALLBACK_EXPORT int32_t ksnUP_PostUpdateCallback(void* module);
KSNUP_CALLBACK_EXPORT int32_t ksnUP_PreMigrationCallback(void* module);
KSNUP_CALLBACK_EXPORT int32_t ksnUP_PostMigrationCallback(void* module);

#ifdef __cplusplus
}
#endif

#endif /* KSNUP_CALLBACK_H_ */
