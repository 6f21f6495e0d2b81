/*
 * list_entries: manage update entries through the C interface alone.
 *
 * Creates an entry with two package files, lists every entry in use with its
 * number, properties and package files, removes one package file, and
 * deletes the entry again. The
 * entries live in the calling user's configuration store; set
 * XDG_CONFIG_HOME (and XDG_RUNTIME_DIR, XDG_STATE_HOME) to try it on a
 * store of its own.
 *
 * Build against an installed ksnup:
 *   cc -std=c99 list_entries.c $(pkg-config --cflags --libs ksnup)
 */
#include <ksnup/ksnup.h>
#include <stdio.h>
#include <stdlib.h>

/* Prints a text property; a value longer than the buffer is shown cut. */
static void printText(const char* label, uint32_t handle,
                      uint32_t (*get)(uint32_t, char*, uint32_t, uint32_t*)) {
  char value[UPRC_MAX_TEXT_LENGTH + 1];
  uint32_t required = 0;
  uint32_t code = get(handle, value, sizeof value, &required);
  if (code == UPRC_OK || code == UPRC_BUFFER_OVERFLOW)
    printf("  %-12s %s%s\n", label, value, code == UPRC_OK ? "" : " ...");
  else
    printf("  %-12s (%s)\n", label, ksnUP_ReturnCodeText(code));
}

static void printAttributes(uint32_t handle) {
  uint32_t word = 0;
  if (ksnUP_GetEntryAttributes(handle, &word) != UPRC_OK) return;
  printf("  %-12s 0x%03x%s%s%s%s%s\n", "options", (unsigned)word,
         (word & UPATTR_FILE_DRIVEN) ? " file-driven" : "",
         (word & UPATTR_PKG_DRIVEN) ? " package-driven" : "",
         (word & UPATTR_SUB_DIRECTORY) ? " subdirectories" : "",
         (word & UPATTR_ONE_PASS) ? " one-pass" : "",
         (word & UPATTR_BACKLEVEL) ? " backlevel" : "");
}

/* Prints the package files in list order: index 1, 2, ... until there is none. */
static void printPackageFiles(uint32_t handle) {
  uint32_t index;
  for (index = 1;; ++index) {
    char name[UPRC_MAX_TEXT_LENGTH + 1];
    uint32_t required = 0;
    uint32_t code = ksnUP_GetPackageFile(handle, index, name, sizeof name, &required);
    if (code == UPRC_PACKAGE_NOT_FOUND) break;
    if (code != UPRC_OK && code != UPRC_BUFFER_OVERFLOW) {
      printf("  %-12s (%s)\n", "package", ksnUP_ReturnCodeText(code));
      return;
    }
    printf("  %-12s %s\n", index == 1 ? "packages" : "", name);
  }
  if (index == 1) printf("  %-12s (none)\n", "packages");
}

/* Opens the entries in use one by one (positions 1, 2, ...) until none is
 * left; each tells its entry number, which stays while others come and go. */
static void listEntries(void) {
  uint32_t position;
  for (position = 1; position <= 99; ++position) {
    uint32_t handle = 0;
    uint32_t code = ksnUP_GetEntryHandle(position, &handle);
    if (code == UPRC_ENTRY_NOT_FOUND) break;
    if (code != UPRC_OK) {
      fprintf(stderr, "opening entry %u failed: %u\n", (unsigned)position, (unsigned)code);
      return;
    }
    {
      uint32_t number = 0;
      ksnUP_GetEntryNumber(handle, &number);
      printf("entry %u:\n", (unsigned)number);
    }
    printText("description", handle, ksnUP_GetDescription);
    printText("source", handle, ksnUP_GetSourcePath);
    printText("target", handle, ksnUP_GetTargetPath);
    printText("callback", handle, ksnUP_GetCallbackDLL);
    printAttributes(handle);
    printPackageFiles(handle);
    ksnUP_FreeEntryHandle(handle);
  }
  if (position == 1) printf("no entries\n");
}

static int check(const char* what, uint32_t code) {
  if (code == UPRC_OK) return 1;
  if (code == UPRC_LOCKED_BY_OTHER) {
    char holder[512];
    uint32_t required = 0;
    ksnUP_GetLockHolderName(holder, sizeof holder, &required);
    fprintf(stderr, "%s: the update lock is held by %s\n", what, holder);
  } else {
    fprintf(stderr, "%s failed: %s\n", what, ksnUP_ReturnCodeText(code));
  }
  return 0;
}

int main(void) {
  static const char* const packages[] = {"base.pkg", "fixes.pkg"};
  uint32_t handle = 0;
  uint32_t start = 1;
  uint32_t found = 0;
  size_t i;

  if (!check("creating an entry",
             ksnUP_CreateUpdateEntry("Example entry", "\\\\server\\share\\example",
                                     "C:\\Kestrin\\example", &handle)))
    return EXIT_FAILURE;
  for (i = 0; i < sizeof packages / sizeof packages[0]; ++i)
    if (!check("adding a package file", ksnUP_AddPackageFile(handle, packages[i])))
      return EXIT_FAILURE;
  if (!check("setting the options",
             ksnUP_SetEntryAttributes(handle, UPATTR_PKG_DRIVEN | UPATTR_SUB_DIRECTORY)))
    return EXIT_FAILURE;

  listEntries();

  /* Package files are changed by name and read by index. */
  if (!check("removing a package file", ksnUP_RemovePackageFile(handle, packages[0])))
    return EXIT_FAILURE;
  printf("removed %s; removing it again gives %s\n", packages[0],
         ksnUP_ReturnCodeText(ksnUP_RemovePackageFile(handle, packages[0])));
  printPackageFiles(handle);

  /* A search by the exact paths finds the same entry under a new handle. */
  if (check("finding the entry",
            ksnUP_FindEntry("\\\\server\\share\\example", "C:\\Kestrin\\example", &start, &found)))
    ksnUP_FreeEntryHandle(found);

  if (!check("deleting the entry", ksnUP_DeleteEntry(handle))) return EXIT_FAILURE;
  printf("deleted the example entry\n");
  /* Writers keep the update lock until they give it back. */
  ksnUP_FreeLock();
  return EXIT_SUCCESS;
}
