// Checking a plan's source against its signed manifest (source_signature.h).
#include "source_signature.h"

#include <algorithm>
#include <ctime>

#include <cerrno>

#include "file_ops.h"
#include "folder_tree.h"
#include "ksncore/messages.h"
#include "ksnup/locations.h"
#include "tools/ksnup/manifest/applied_sequence.h"
#include "tools/ksnup/manifest/manifest_verification.h"
#include "tools/ksnup/manifest/trust_store.h"

namespace update {
namespace {

std::string stateFolder() {
  char buffer[4096];
  if (getProductDirectory(0, buffer, sizeof buffer) == 0) return {};
  return buffer;
}

ksnmanifest::AppliedTo appliedTo(const Plan& plan) {
  return ksnmanifest::AppliedTo(plan.sourceWindows, plan.identity, plan.targetWindows);
}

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

bool verifyPlanSource(Plan* plan) {
  plan->signature.required = true;
  const std::string store = ksnup::currentLocations().store.path;
  const std::string state = stateFolder();
  if (store.empty() || state.empty()) {
    refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kUnreadable, {},
                                   "the configuration or state folder cannot be found"));
    return false;
  }
  const ksnmanifest::TrustStore trust(parentOf(store));
  ksnmanifest::Result<ksnmanifest::TrustStore::Listing> keys = trust.list();
  if (!keys) {
    refuse(plan, keys.failure());
    return false;
  }
  for (const ksnmanifest::Failure& ignored : keys->ignored) {
    plan->warnings.push_back("the key file " + ignored.message() + ", so it is not trusted");
  }
  const ksnmanifest::AppliedSequences applied(state);
  ksnmanifest::Result<std::uint64_t> last = applied.last(plan->entry, appliedTo(*plan));
  if (!last) {
    refuse(plan, last.failure());
    return false;
  }
  plan->signature.lastApplied = last.value();
  ksnmanifest::VerifyOptions options;
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  options.lastAppliedSequence = last.value();
  ksnmanifest::Result<ksnmanifest::VerifiedManifest> manifest =
      ksnmanifest::verifySource(plan->source, keys->keys, options);
  if (!manifest) {
    refuse(plan, manifest.failure());
    return false;
  }
  plan->signature.verified = true;
  plan->signature.keyId = manifest->keyId();
  plan->signature.sequence = manifest->sequence();
  plan->signature.expires = manifest->expires();
  plan->manifest = std::make_shared<const ksnmanifest::VerifiedManifest>(std::move(manifest.value()));
  return true;
}

bool checkSourceBytesBeforeUse(Plan* plan, const std::string& relative, const std::string& bytes) {
  ksnmanifest::ContentHasher hasher;
  hasher.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const std::string path = plan->source + "/" + relative;
  ksnmanifest::Status match = plan->manifest->check(manifestPathOf(relative), hasher.finish(), path);
  if (match.ok()) return true;
  refuse(plan, match.failure());
  return false;
}

bool checkManifestFilesPresent(Plan* plan) {
  for (const auto& [listed, digest] : plan->manifest->files()) {
    std::string relative = listed;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string path = plan->source + "/" + relative;
    FileState state;
    const int error = stateBelow(plan->sourceFolder->get(), relative, &state);
    if (error == 0 && state.isFile) continue;
    if (error == ELOOP || (error == 0 && state.exists)) {
      refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kUnsupportedFile, path,
                                     "is listed in the signed manifest but is no regular file "
                                     "in the source"));
    } else {
      refuse(plan, ksnmanifest::fail(ksnmanifest::Problem::kFileMissing, path,
                                     "is listed in the signed manifest but missing from the source"));
    }
    return false;
  }
  return true;
}

bool checkPlanAgainstManifest(Plan* plan) {
  for (const FileCopy& copy : plan->copies) {
    ksnmanifest::Status listed =
        plan->manifest->checkSize(manifestPathOf(copy.relative), copy.size, copy.sourcePath);
    if (!listed.ok()) {
      refuse(plan, listed.failure());
      return false;
    }
  }
  return true;
}

std::string recordAppliedSequence(const Plan& plan) {
  if (plan.manifest == nullptr) return {};
  const std::string state = stateFolder();
  if (state.empty()) return "the state folder cannot be found";
  ksnmanifest::AppliedSequences applied(state);
  ksnmanifest::Status recorded =
      applied.record(plan.entry, appliedTo(plan), plan.manifest->sequence());
  return recorded.ok() ? std::string() : recorded.failure().message();
}

}  // namespace update
