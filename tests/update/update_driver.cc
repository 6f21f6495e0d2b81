// update_driver: runs the update engine for the end-to-end tests, one
// command per process, in the per-user folders of its environment.
//
//   create DESCRIPTION SOURCE TARGET ATTRIBUTES [CALLBACK [PACKAGE...]]
//                          a new entry; prints its entry number
//   plan N [--force] [--repair]   the plan, one line per item
//   run N [--force] [--repair] [--keep] [--workers W] [--stop-at K] [--fsize BYTES]
//                          [--syncfs|--fsync-each]
//                          an update; --stop-at kills the process with
//                          SIGKILL at the K-th step of staging and commit,
//                          --fsize sets RLIMIT_FSIZE first
//   rollback N             the rollback of the last update
//   recover                finishes what interrupted runs left
//   time N                 the entry's stored Time
//   delete N               deletes the entry
//   --no-openat2           (plan, run, rollback) walks folders step by step,
//                          as on a kernel without openat2
//   --pause-at K --until FILE   (run) at the K-th step creates FILE.paused
//                          and waits until FILE exists, so a test can act
//                          in the middle of a run
//   --fail FAULTS          (any command) makes kernel calls fail (test_kernels.h)
//   --record FILE          (any command) records every change to files in FILE
//
// Reports are lines "KEY<TAB>VALUE". The exit status is the tool's: 0 done
// or nothing to do, 1 failed, 2 misuse, 3 lock held, 5 vetoed.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "update/file_work.h"
#include "update/journal.h"
#include "ksnup/ksnup.h"
#include "ksnup/update_entry.h"
#include "update/plan.h"
#include "update/updater.h"
#include "test_kernels.h"

namespace {

int usage() {
  std::cerr << "usage: update_driver create|plan|run|rollback|recover|time ...\n";
  return 2;
}

void printPlan(const update::Plan& plan) {
  std::cout << "level\t" << update::levelOutcomeName(plan.level) << "\n";
  if (plan.refused()) std::cout << "refused\t" << plan.refusal << "\n";
  for (const auto& copy : plan.copies) {
    std::cout << "copy\t" << copy.relative << "\t" << update::copyReasonName(copy.reason) << "\n";
  }
  for (const auto& gone : plan.deletions) {
    std::cout << "delete\t" << gone.relative
              << (gone.reason == update::DeletionReason::Dropped ? "\tdropped" : "") << "\n";
  }
  for (const auto& u : plan.unknownRecords) {
    std::cout << "unknown\t" << u.list << "\t" << u.line << "\t" << u.text << "\n";
  }
  for (const auto& folder : plan.newFolders) std::cout << "folder\t" << folder << "\n";
  for (const auto& skipped : plan.skipped) std::cout << "skip\t" << skipped << "\n";
  for (const auto& warning : plan.warnings) std::cout << "warning\t" << warning << "\n";
  std::cout << "totals\t" << plan.netByteTotal << "\t" << plan.fullByteTotal << "\n";
}

int statusOf(const update::Report& report) {
  switch (report.outcome) {
    case update::Outcome::Updated:
    case update::Outcome::NothingToDo:
    case update::Outcome::RolledBack: return 0;
    case update::Outcome::LockHeld: return 3;
    case update::Outcome::Vetoed: return 5;
    case update::Outcome::Failed:
    case update::Outcome::Held: return 1;
  }
  return 1;
}

int printReport(const update::Report& report) {
  std::cout << "outcome\t" << update::outcomeName(report.outcome) << "\n";
  if (!report.message.empty()) std::cout << "message\t" << report.message << "\n";
  for (const auto& f : report.copied) std::cout << "copied\t" << f << "\n";
  for (const auto& f : report.deleted) std::cout << "deleted\t" << f << "\n";
  for (const auto& f : report.restored) std::cout << "restored\t" << f << "\n";
  for (const auto& f : report.removed) std::cout << "removed\t" << f << "\n";
  for (const auto& f : report.replacedWhileOpen) std::cout << "open\t" << f << "\n";
  for (const auto& f : report.finishedJournals) std::cout << "recovered\t" << f << "\n";
  std::cout.flush();
  return statusOf(report);
}

int create(const std::vector<std::string>& args) {
  if (args.size() < 4) return usage();
  uint32_t handle = 0;
  uint32_t rc = ksnUP_CreateUpdateEntry(args[0].c_str(), args[1].c_str(), args[2].c_str(), &handle);
  if (rc != UPRC_OK) {
    std::cout << "failed\t" << rc << "\n";
    return 1;
  }
  uint32_t attributes = static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 0));
  rc = ksnUP_SetEntryAttributes(handle, attributes);
  if (rc == UPRC_OK && args.size() > 4) rc = ksnUP_SetCallbackDLL(handle, args[4].c_str());
  for (std::size_t i = 5; rc == UPRC_OK && i < args.size(); ++i) {
    rc = ksnUP_AddPackageFile(handle, args[i].c_str());
  }
  ksnUP_FreeEntryHandle(handle);
  if (rc != UPRC_OK) {
    std::cout << "failed\t" << rc << "\n";
    return 1;
  }
  // The new entry is the in-use one with this description and the highest number.
  int32_t number = 0;
  PiUpKeyword keyword(0);
  for (int32_t n : update::entriesInUse()) {
    if (keyword.readDescription(n) == args[0]) number = n;
  }
  std::cout << number << "\n";
  return 0;
}

// Takes --fail and --record out of `args` and puts their tables in place;
// false for a bad one.
bool setTestKernels(std::vector<std::string>* args) {
  for (std::size_t i = 0; i < args->size();) {
    const std::string& a = (*args)[i];
    if ((a == "--fail" || a == "--record") && i + 1 < args->size()) {
      const std::string value = (*args)[i + 1];
      const bool set = a == "--fail" ? ksntest::failKernelCalls(value) : ksntest::recordKernelCalls(value);
      if (!set) return false;
      args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (!setTestKernels(&args)) return usage();
  if (command == "create") return create(args);
  if (command == "recover") return printReport(update::recover({}));
  if (args.empty()) return usage();
  const int32_t entry = std::atoi(args[0].c_str());
  if (command == "time") {
    PiUpKeyword keyword(0);
    std::cout << keyword.readTime(entry).text << "\n";
    return 0;
  }
  if (command == "delete") {
    uint32_t handle = 0;
    if (ksnUP_GetEntryHandle(static_cast<uint32_t>(entry), &handle) != UPRC_OK) return 1;
    return ksnUP_DeleteEntry(handle) == UPRC_OK ? 0 : 1;
  }
  update::RunOptions options;
  long stopAt = 0;
  long pauseAt = 0;
  std::string until;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--force") options.force = options.evenIfHeld = true;
    else if (a == "--repair") options.repair = true;
    else if (a == "--keep") options.keepOnCallbackFailure = true;
    else if (a == "--workers") options.workers = static_cast<unsigned>(std::atoi(value().c_str()));
    else if (a == "--stop-at") stopAt = std::atol(value().c_str());
    else if (a == "--fsync-each") options.durability = update::Durability::FsyncEach;
    else if (a == "--syncfs") options.durability = update::Durability::OneSyncfs;
    else if (a == "--pause-at") pauseAt = std::atol(value().c_str());
    else if (a == "--until") until = value();
    else if (a == "--no-openat2") ksnfs::useOpenat2ForTesting(false);
    else if (a == "--fsize") {
      rlim_t limit = static_cast<rlim_t>(std::atoll(value().c_str()));
      struct rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    } else {
      return usage();
    }
  }
  if (stopAt > 0 || pauseAt > 0) {
    auto steps = std::make_shared<std::atomic<long>>(0);
    options.checkpoint = [steps, stopAt, pauseAt, until](std::string_view) {
      const long step = steps->fetch_add(1) + 1;
      if (step == stopAt) raise(SIGKILL);
      if (step == pauseAt) {
        std::ofstream(until + ".paused").put('\n');
        while (access(until.c_str(), F_OK) != 0) usleep(10000);
      }
    };
  }
  if (command == "plan") {
    printPlan(update::check(entry, options.force, options.repair));
    return 0;
  }
  if (command == "run") return printReport(update::runUpdate(entry, options));
  if (command == "rollback") return printReport(update::rollback(entry, options));
  return usage();
}
