// Checking a plan's source against its signed manifest (source_signature.h).
#include "update/source_signature.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <ctime>

#include <cerrno>

#include "update/file_work.h"
#include "update/parallel.h"
#include "ksncore/messages.h"
#include "ksnup/locations.h"
#include "manifest/applied_sequence.h"
#include "manifest/manifest_document.h"
#include "manifest/manifest_verification.h"
#include "manifest/source_tree.h"
#include "manifest/trust_store.h"

namespace update {
namespace {

// Decides whether a plan's source is accepted, by checking it against a signed manifest.
// verifyPlanSource has to come first: it reads the scheme files, verifies them and puts the
// manifest into the plan, and the checks of bytes, presence and sizes then dereference that
// manifest without testing it. Each check that fails leaves its cause in the plan through refuse
// and returns false. recordAppliedSequence ends the path by storing the per-key sequences that
// were worked out during verification.
std::string stateFolder() {
  char buffer[4096];
  if (getProductDirectory(0, buffer, sizeof buffer) == 0) return {};
  return buffer;
}

// verifyPlanSource looks up the old sequences under this value and recordAppliedSequence stores
// the new ones under it, so both must go on building it in the same way.
ksnmanifest::AppliedTo appliedTo(const Plan& plan) {
  return ksnmanifest::AppliedTo(plan.source.windows, plan.identity, plan.target.windows);
}

// Sets the short problem name and the full refusal text together, so the two agree; a later call
// replaces an earlier refusal.
void refuse(Plan* plan, const ksnmanifest::Failure& failure) {
  plan->signature.problem = ksnmanifest::problemName(failure.problem);
  plan->refusal = signedSourceProblem(failure);
}

}  // namespace

std::string manifestPathOf(const std::string& relative) {
  std::string path = relative;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string signedSourceProblem(const ksnmanifest::Failure& failure) {
  return "signed source: " + failure.message() + " (" + ksnmanifest::problemName(failure.problem) +
         ")";
}

namespace {

// One file of the signing scheme below the source, read once through the
// source's descriptor; over `limit` it is refused from its size. False in
// `*present` when it is not there (then nothing is refused).
bool readSchemeFile(Plan* plan, const char* name, std::size_t limit, ksnmanifest::Problem ifMissing,
                    const std::string& missingText, std::string* bytes, bool* present = nullptr) {
  const std::string path = plan->source.host + "/" + name;
  const Result<FileState> looked = stateBelow(plan->sourceFolder->get(), name);
  const int error = errorOf(looked);
  // A failed lookup refuses nothing by itself: with an error neither test below applies, and the
  // read further down decides and supplies the failure.
  const FileState state = looked ? *looked : FileState{};
  if (error == 0 && !state.exists) {
    // Passing `present` is what makes a file optional. Its absence is then a success that leaves
    // `bytes` untouched; without the pointer it refuses the plan.
    if (present != nullptr) {
      *present = false;
      return true;
    }
    refuse(plan, ksnmanifest::fail(ifMissing, path, missingText));
    return false;
  }
  // A file of exactly `limit` bytes passes. Something other than a regular file is not judged by
  // its size here but goes on to the read.
  if (error == 0 && state.isFile && state.size > limit) {
    refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kTooLarge, path,
                                   "has " + std::to_string(state.size) + " bytes, more than the " +
                                       std::to_string(limit) + " a reader takes"));
    return false;
  }
  FileState seen;
  // The limit is given again because the file can grow between the lookup and this read.
  if (Status read = readFileBelow(plan->sourceFolder->get(), name, path, limit, bytes, &seen); !read) {
    refuse(plan, read.failure());
    return false;
  }
  if (present != nullptr) *present = true;
  return true;
}

// The plan's list mixes warnings of several kinds, so the text gets a prefix there; the
// signature's own list needs none.
void warn(Plan* plan, const std::string& warning) {
  plan->warnings.push_back("signed source: " + warning);
  plan->signature.warnings.push_back(warning);
}

// What the administrator should hear of before updates stop.
void warnOfWeakOrEndingTrust(Plan* plan, std::size_t trustedKeys, std::int64_t now) {
  const SourceSignature& s = plan->signature;
  if (s.signedName.empty())
    warn(plan, "the entry has no signed name, so any tree signed by a trusted key is accepted "
               "(`ksnup set " + std::to_string(plan->entry) + " --signed-name NAME`)");
  if (s.verified && s.expires - now < ksnmanifest::kExpiryWarningSeconds)
    warn(plan, "the manifest expires at " + ksnmanifest::utcText(s.expires) + ", within seven days");
  // A timestamp lives a day or so and is made again before it ends, so
  // seven days would warn of every one: it warns once the last quarter of
  // its life has begun (the refresh is late), or within seven days for a
  // long-lived one.
  const std::int64_t stampWarning =
      std::min<std::int64_t>(ksnmanifest::kExpiryWarningSeconds, (s.timestampExpires - s.timestampMade) / 4);
  // An expiry of 0 means there is no timestamp to warn about. One made for 24 hours has a quarter
  // of 6 hours, so the warning starts once less than 6 hours remain; for one made for 40 days the
  // quarter is 10 days and the seven-day limit applies instead.
  if (s.verified && s.timestampExpires != 0 && s.timestampExpires - now < stampWarning)
    warn(plan, "the timestamp expires at " + ksnmanifest::utcText(s.timestampExpires) +
                   ", and no newer one has been made");
  // Two required signatures with two trusted keys warn, while two of three do not, since one key
  // can then be lost.
  if (trustedKeys > 0 && s.signaturesRequired >= trustedKeys)
    warn(plan, "the entry asks for " + std::to_string(s.signaturesRequired) + " signature" +
                   (s.signaturesRequired == 1 ? "" : "s") + " and " + std::to_string(trustedKeys) +
                   " key" + (trustedKeys == 1 ? " is" : "s are") +
                   " trusted: losing one key stops its updates");
}

// The files of the signing scheme, each read once through the source's
// descriptor and refused from its size; the timestamp's only when the entry
// asks for freshness. False with the plan refused.
bool readSchemeFiles(Plan* plan, bool wantTimestamp, ksnmanifest::SourceFiles* files) {
  files->folder = plan->source.host;
  // The signature file is looked at only after the manifest was read, so a source lacking both is
  // refused for the missing manifest.
  if (!readSchemeFile(plan, ksnmanifest::kManifestName, ksnmanifest::kLongestManifest,
                      ksnmanifest::Problem::kManifestMissing, "the source has no signed manifest", &files->manifest) ||
      !readSchemeFile(plan, ksnmanifest::kSignatureName, ksnmanifest::kLongestSignatureFile,
                      ksnmanifest::Problem::kSignatureMissing, "the manifest has no signature", &files->signatures))
    return false;
  if (!wantTimestamp) return true;
  // The missing text is empty because it cannot be reached: with a `present` pointer an absent
  // timestamp is no refusal here. verifyManifest gets the flag together with the freshness hours
  // and judges it.
  if (!readSchemeFile(plan, ksnmanifest::kTimestampName, ksnmanifest::kLongestTimestamp,
                      ksnmanifest::Problem::kTimestampMissing, {}, &files->timestamp, &files->timestampPresent))
    return false;
  // Once a timestamp exists its signature is mandatory, so no `present` pointer is passed and a
  // missing one refuses the plan.
  return !files->timestampPresent ||
         readSchemeFile(plan, ksnmanifest::kTimestampSignatureName, ksnmanifest::kLongestSignatureFile,
                        ksnmanifest::Problem::kSignatureMissing, "the timestamp has no signature",
                        &files->timestampSignature);
}

// What the plan shows of a manifest that checked out, and the per-key
// sequences its update will record.
void noteVerified(Plan* plan, const ksnmanifest::VerifiedManifest& manifest,
                  const std::map<std::string, ksnmanifest::AppliedKey>& applied,
                  const std::vector<ksnmanifest::TrustedKey>& trusted) {
  plan->signature.verified = true;
  plan->signature.keyId = manifest.keyId();
  plan->signature.sequence = manifest.sequence();
  plan->signature.expires = manifest.expires();
  plan->signature.name = manifest.provenance().name.value_or("");
  plan->signature.signers = manifest.provenance().signers;
  plan->signature.timestampMade = manifest.provenance().timestampMade;
  plan->signature.timestampExpires = manifest.provenance().timestampExpires;
  // The sequences are worked out now but only kept in the plan. Recording them waits for
  // recordAppliedSequence, so a run that stops before that call leaves the old record as it was.
  for (const auto& [id, key] : ksnmanifest::appliedAfter(manifest, applied, trusted))
    plan->signature.appliedAfter.push_back({id, {key.sequence, key.manifestHash}});
}

}  // namespace

bool verifyPlanSource(Plan* plan) {
  // Set before the first early return, so a refused plan also shows that a signature was required.
  plan->signature.required = true;
  const std::string store = ksnup::currentLocations().store.path;
  const std::string state = stateFolder();
  // The store's path leads to the trusted keys and the state folder to the applied sequences.
  // Without either one the check cannot be made, so the plan is refused instead of going on
  // unchecked.
  if (store.empty() || state.empty()) {
    refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kUnreadable, {},
                                   "the configuration or state folder cannot be found"));
    return false;
  }
  // An empty name is let through, and warnOfWeakOrEndingTrust reports it later; a name that is set
  // must be well formed before it is handed to the verification.
  if (!plan->signature.signedName.empty() && !ksnmanifest::isPartName(plan->signature.signedName)) {
    refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kBadArgument, {},
                                   "the entry's signed name \"" + plan->signature.signedName +
                                       "\" is not 1 to 64 letters, digits, \".\", \"-\" and \"_\""));
    return false;
  }
  const ksnmanifest::TrustStore trust(parentOf(store));
  ksnmanifest::Result<ksnmanifest::TrustStore::Listing> keys = trust.list();
  if (!keys) {
    refuse(plan, keys.failure());
    return false;
  }
  // A key file that cannot be used costs only a warning. Verification goes on with the remaining
  // keys and fails by itself if they are not enough.
  for (const ksnmanifest::Failure& ignored : keys->ignored) {
    plan->warnings.push_back("the key file " + ignored.message() + ", so it is not trusted");
  }
  const ksnmanifest::AppliedSequences applied(state);
  ksnmanifest::Result<ksnmanifest::AppliedState> last = applied.last(plan->entry, appliedTo(*plan));
  // A record that cannot be read refuses the plan; treating it as empty would drop the floor that
  // holds back older manifests.
  if (!last) {
    refuse(plan, last.failure());
    return false;
  }
  ksnmanifest::VerifyOptions options;
  // The clock is read once, so the verification and the expiry warnings judge the same moment.
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  options.lastAppliedSequence = last->anyKeyFloor;
  options.applied = last->keys;
  options.signedName = plan->signature.signedName;
  options.signaturesRequired = plan->signature.signaturesRequired;
  options.freshnessHours = plan->signature.freshnessHours;
  plan->signature.lastApplied = last->anyKeyFloor;
  // The plan shows the highest sequence known: a floor of 5 with keys at 7 and 6 gives 7. The
  // verification does not use this figure; it gets the floor and the per-key values separately.
  for (const auto& [id, key] : last->keys)
    plan->signature.lastApplied = std::max<uint64_t>(plan->signature.lastApplied, key.sequence);

  ksnmanifest::SourceFiles files;
  if (!readSchemeFiles(plan, options.freshnessHours > 0, &files)) return false;
  ksnmanifest::Result<ksnmanifest::VerifiedManifest> manifest = ksnmanifest::verifyManifest(files, keys->keys, options);
  if (!manifest) {
    refuse(plan, manifest.failure());
    return false;
  }
  // The order matters: the warnings read the fields that noteVerified fills in, and the manifest
  // is moved into the plan afterwards, so its details must be copied out before that.
  noteVerified(plan, manifest.value(), last->keys, keys->keys);
  warnOfWeakOrEndingTrust(plan, keys->keys.size(), options.now);
  // Set only when everything checked out. A null manifest is how recordAppliedSequence recognizes
  // a plan that has nothing to record.
  plan->manifest = std::make_shared<const ksnmanifest::VerifiedManifest>(std::move(manifest.value()));
  return true;
}

bool checkSourceBytesBeforeUse(Plan* plan, const std::string& relative, const std::string& bytes) {
  ksnmanifest::ContentHasher hasher;
  // The hash covers the buffer the caller holds, not a second read of the file, so a match speaks
  // for the very bytes the plan goes on to use.
  hasher.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const std::string path = plan->source.host + "/" + relative;
  ksnmanifest::Status match = plan->manifest->check(manifestPathOf(relative), hasher.finish(), path);
  if (match.ok()) return true;
  refuse(plan, match.failure());
  return false;
}

bool checkManifestFilesPresent(Plan* plan) {
  // Every listed file is looked at: the files of one folder together, on
  // one thread that enters the folder once (the list is in path order), and
  // several folders at once. Of the files that are not there or are no
  // regular file, the first in the list is the one told.
  std::vector<std::string> listed;
  listed.reserve(plan->manifest->files().size());
  for (const auto& entry : plan->manifest->files()) {
    listed.push_back(entry.first);
    // The manifest separates folders with backslashes, while the folder helpers below split names
    // at '/'.
    std::replace(listed.back().begin(), listed.back().end(), '\\', '/');
  }
  // Each run holds indexes into `listed`, not names: bin/a, bin/b and lib/c give the runs 0, 1 and
  // 2. The indexes keep the list position needed to find the first missing file.
  const std::vector<std::vector<std::size_t>> runs =
      runsByFolder(listed.size(), [&](std::size_t i) { return folderOfRelative(listed[i]); });
  std::mutex mutex;
  // The list's size stands for "nothing found", as no real index reaches it.
  std::size_t first = listed.size();  // the first file found wanting, and how
  bool notAFile = false;
  forEachInParallelWith(
      runs.size(), workersFor(runs.size()), [&] { return FolderCursor(plan->sourceFolder->get()); },
      [&](FolderCursor& folders, std::size_t run) {
        for (std::size_t i : runs[run]) {
          const NameInFolder parts = splitRelative(listed[i]);
          FileState state;
          const Result<int> folder = folders.enter(parts.folder);
          const int error = errorOf(folder);
          // When the folder could not be entered, `state` keeps its defaults and `error` tells the
          // cause.
          if (folder) state = stateIn(*folder, parts.name.c_str());
          if (error == 0 && state.isFile) continue;
          std::lock_guard<std::mutex> lock(mutex);
          // Threads can find missing files in any order, so the lowest index wins: a find at 7
          // followed by one at 3 leaves 3. `notAFile` changes under the same lock, so it belongs
          // to that index.
          if (i < first) {
            first = i;
            // ELOOP means a link stood in the way, so something is there but it is not a regular
            // file.
            notAFile = error == ELOOP || (error == 0 && state.exists);
          }
          // Returning true lets the other folders go on, as one of them may still hold a missing
          // file with a lower index.
          return true;  // later files of this folder come after it in the list
        }
        return true;
      });
  // Also the result for a manifest that lists no files, since both numbers are then 0.
  if (first == listed.size()) return true;
  const std::string path = plan->source.host + "/" + listed[first];
  if (notAFile) {
    refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kUnsupportedFile, path,
                                   "is listed in the signed manifest but is no regular file "
                                   "in the source"));
  } else {
    refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kFileMissing, path,
                                   "is listed in the signed manifest but missing from the source"));
  }
  return false;
}

bool checkPlanAgainstManifest(Plan* plan) {
  for (const FileCopy& copy : plan->copies) {
    // Only the listing and the size are compared here, using the size the plan saw; no file is
    // opened or hashed.
    ksnmanifest::Status listed =
        plan->manifest->checkSize(manifestPathOf(copy.relative), copy.size, plan->sourcePathOf(copy.relative));
    if (!listed.ok()) {
      refuse(plan, listed.failure());
      return false;
    }
  }
  return true;
}

Status recordAppliedSequence(const Plan& plan) {
  // A plan without a verified manifest has no sequences to keep, and that counts as success.
  if (plan.manifest == nullptr) return Done{};
  const std::string state = stateFolder();
  if (state.empty()) return failure(Problem::kWriteFailed, "the state folder cannot be found");
  ksnmanifest::AppliedSequences applied(state);
  std::map<std::string, ksnmanifest::AppliedKey> keys;
  // Rebuilds the library's key type from the plain pair of sequence and manifest hash in which
  // noteVerified stored it.
  for (const auto& [id, key] : plan.signature.appliedAfter) keys[id] = {key.first, key.second};
  return applied.record(plan.entry, appliedTo(plan), keys);
}

}  // namespace update
