// The planner: the entry's attributes, the level check, the source walk or
// the package lists, and the comparison of every candidate with the target.
//
// The source and the target folder are each opened once; everything below
// them is looked at through those descriptors without following a link
// (folder_tree.h). A file that decides anything (the level file, a package
// list) is read once into memory: the bytes checked against a signed
// manifest are the bytes parsed, and the bytes staged.
#include "update/plan.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ksnup/update_entry.h"
#include "update/file_work.h"
#include "update/plan_steps.h"
#include "update/source_signature.h"

namespace update {
namespace {

constexpr int32_t kMaxEntryNumber = 99;
constexpr int32_t kMaxPackageFiles = 99;

void planEntry(Plan* plan, PiUpEntry* entry, const std::vector<std::string>& packageLists,
               bool force) {
  if (!openFolders(plan)) return;
  // Known before anything may stop the plan, so that every plan tells it.
  plan->spaceFree = freeSpaceAt(plan->target.host);
  // A source that must be signed is believed in nothing before its manifest,
  // and is all there or not at all.
  if (plan->signature.required && (!verifyPlanSource(plan) || !checkManifestFilesPresent(plan))) {
    if (!plan->signature.verified) plan->level = LevelOutcome::SignatureRefused;
    return;
  }
  std::optional<Candidate> level;
  if (!planLevel(plan, &level)) return;
  if (plan->level == LevelOutcome::NotChecked) plan->level = LevelOutcome::NoLevelFile;
  std::set<std::string> damaged;
  if (plan->repair && !planRepair(plan, &damaged)) return;
  // The same level ends the plan, but never for a signed source: a file its
  // manifest names and the target lacks is fetched whatever the level says.
  // A repair goes on to put back what is damaged, and only that.
  const bool sameLevel = plan->level == LevelOutcome::SameLevel && !force && plan->manifest == nullptr;
  if (sameLevel && !plan->repair) return;
  std::vector<Candidate> candidates;
  if (!collectCandidates(plan, entry, packageLists, &candidates)) return;
  if (level) candidates.push_back(std::move(*level));
  std::set<std::string> offered;
  for (const Candidate& c : candidates) {
    if (damaged.count(c.relative) != 0) offered.insert(c.relative);
  }
  for (const std::string& relative : damaged) {
    if (offered.count(relative) == 0) {
      plan->warnings.push_back("\"" + relative + "\" is damaged, but the source no longer offers it: "
                               "it cannot be repaired");
    }
  }
  if (sameLevel) plan->deletions.clear();  // a repair at the same level only puts files back
  if (!compareWithTarget(plan, entry, candidates, damaged, sameLevel)) return;
  if (plan->manifest != nullptr && !checkPlanAgainstManifest(plan)) return;
  // Parents before children, so that creating them in order never skips one.
  std::sort(plan->newFolders.begin(), plan->newFolders.end());
  // The library's totals count the files that come and change; a deletion
  // gives its bytes back, so the net total counts it too.
  int64_t deletedBytes = 0;
  for (const FileDeletion& gone : plan->deletions) deletedBytes += static_cast<int64_t>(gone.size);
  plan->netByteTotal = entry->getNetByteTotal() - deletedBytes;
  plan->fullByteTotal = entry->getFullByteTotal();
  if (plan->spaceNeeded > plan->spaceFree) {
    plan->refusal = "the target needs " + std::to_string(plan->spaceNeeded) +
                    " bytes of free space and has " + std::to_string(plan->spaceFree);
  }
}

}  // namespace

Plan makePlan(int32_t entryNumber, bool force, bool repair) {
  Plan plan;
  plan.entry = entryNumber;
  plan.forced = force;
  plan.repair = repair;
  if (entryNumber < 1 || entryNumber > kMaxEntryNumber) {
    plan.level = LevelOutcome::NoSuchEntry;
    plan.refusal = "there is no entry number " + std::to_string(entryNumber);
    return plan;
  }
  PiUpEntry entry;
  entry.setEntryNumber(entryNumber);
  std::vector<std::string> packageLists;
  {
    // What the store holds of the entry, read as one snapshot and at once:
    // the walk that follows may take long and must not hold the store.
    StoreTransaction read(StoreTransaction::kRead);
    entry.loadAll(entryNumber);
    plan.attributes = entry.readAttributes(entryNumber);
    plan.signature.required = entry.readRequireSignature(entryNumber) != 0;
    plan.signature.signedName = entry.readSignedName(entryNumber).text;
    plan.signature.signaturesRequired = static_cast<uint32_t>(entry.readSignaturesRequired(entryNumber));
    plan.signature.freshnessHours = static_cast<uint32_t>(entry.readFreshnessHours(entryNumber));
    plan.held = entry.readHeld(entryNumber) != 0;
    plan.removeDropped = entry.readRemoveDropped(entryNumber) != 0;
    plan.identity = entryIdentityText(entry.readIdentity(entryNumber));
    for (int32_t p = 1; p <= kMaxPackageFiles; ++p) {
      ConfigString name = entry.readPackageFile(p, entryNumber);
      if (name == notFoundText) break;
      packageLists.push_back(name.text);
    }
    read.commit();
    if (read.failed()) {
      plan.refusal = "the configuration store cannot be read";
      return plan;
    }
  }
  if (!(entry.getStatus() == inUseText)) {
    plan.level = LevelOutcome::NoSuchEntry;
    plan.refusal = "entry " + std::to_string(entryNumber) + " is not in use";
    return plan;
  }
  plan.description = entry.getDescription().text;
  plan.source.windows = entry.getSource().text;
  plan.target.windows = entry.getTarget().text;
  planEntry(&plan, &entry, packageLists, force);
  if (plan.refused()) {
    plan.copies.clear();
    plan.deletions.clear();
    plan.newFolders.clear();
  }
  return plan;
}

std::string entryIdentityText(const ConfigString& stored) {
  return stored == notFoundText ? std::string() : stored.text;
}

bool entryIsHeld(int32_t entry) {
  PiUpKeyword keyword(0);
  StoreTransaction read(StoreTransaction::kRead);
  const bool held = keyword.readHeld(entry) != 0;
  read.commit();
  return held && !read.failed();
}

// The numbers come back in rising order. `storeFailed` may be null; a caller that passes it can
// tell an empty store from one that could not be read.
std::vector<int32_t> entriesInUse(bool* storeFailed) {
  std::vector<int32_t> numbers;
  PiUpKeyword keyword(0);
  StoreTransaction read(StoreTransaction::kRead);
  for (int32_t n = 1; n <= kMaxEntryNumber; ++n) {
    if (keyword.readStatus(n) == inUseText) numbers.push_back(n);
  }
  read.commit();
  if (storeFailed != nullptr) *storeFailed = read.failed();
  return numbers;
}

}  // namespace update
