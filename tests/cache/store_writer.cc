// A peer program for the cache's process tests: it changes the description
// of entry 1 on request, either through the C interface of the shared
// libksnup.so or with a plain SQLite connection of its own, and runs
// checkpoints on the store. One request per line, one answer per line.
//
// Usage: store_writer library|sqlite STOREPATH
// Requests:
//   commit TEXT        -> ok, once TEXT is committed as the description
//   checkpoint KIND    -> RC LOG DONE of a checkpoint (KIND: passive full restart truncate)
#include <sqlite3.h>

#include <iostream>
#include <string>

#include "ksnup/ksnup.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[2], &db) != SQLITE_OK) return 3;
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* update = nullptr;
  if (sqlite3_prepare_v2(db,
                         "UPDATE config_values SET value = ?1 WHERE scope = '>>CURUSER' AND"
                         " component = 'Update' AND identifier = 'Update entries' AND"
                         " key = 'UPDT.1.Description'",
                         -1, &update, nullptr) != SQLITE_OK)
    return 4;
  uint32_t handle = 0;
  if (mode == "library" && ksnUP_GetEntryHandle(1, &handle) != UPRC_OK) return 5;

  for (std::string line; std::getline(std::cin, line);) {
    const std::string request = line.substr(0, line.find(' '));
    const std::string argument = line.size() > request.size() ? line.substr(request.size() + 1) : "";
    if (request == "commit") {
      bool ok;
      if (mode == "library") {
        ok = ksnUP_SetDescription(handle, argument.c_str()) == UPRC_OK;
      } else {
        sqlite3_bind_text(update, 1, argument.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
        sqlite3_reset(update);
      }
      std::cout << (ok ? "ok" : "failed") << std::endl;
    } else if (request == "checkpoint") {
      const int kind = argument == "full"       ? SQLITE_CHECKPOINT_FULL
                       : argument == "restart"  ? SQLITE_CHECKPOINT_RESTART
                       : argument == "truncate" ? SQLITE_CHECKPOINT_TRUNCATE
                                                : SQLITE_CHECKPOINT_PASSIVE;
      int log = -1, done = -1;
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, kind, &log, &done);
      std::cout << rc << " " << log << " " << done << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  if (handle != 0) ksnUP_FreeEntryHandle(handle);
  sqlite3_finalize(update);
  sqlite3_close(db);
  return 0;
}
