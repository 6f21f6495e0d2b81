// The trusted-keys folder. Files are written atomically, so a key file is
// either whole or absent; the folder is made private before the first one.
// Listing reads the folder through ksnfs::readPrivateFiles, which opens each file
// relative to the checked folder and reads only the user's own.
#include "manifest/trust_store.h"

#include <algorithm>
#include <utility>

#include "fs/durable_file.h"
#include "fs/private_folder.h"

namespace ksnmanifest {

TrustStore::TrustStore(const std::string& configFolder) : folder_(configFolder + "/trusted-keys") {}

// The key file is read before the store is touched, so a malformed one leaves no folder behind.
// The key is then compared with those listed, and only a new one reaches the disk.
Result<TrustStore::Added> TrustStore::add(const std::string& publicKeyFile) {
  Result<PublicKey> key = readPublicKeyFile(publicKeyFile);
  if (!key) return key.failure();
  Result<Listing> present = list();
  if (!present) return present.failure();
  std::string id = keyIdOf(key.value());
  for (const TrustedKey& trusted : present->keys) {
    if (trusted.id != id) continue;
    // The entry returned is the one already present, so its file may bear another name than
    // ID.pub.
    if (trusted.key == key.value()) return Added{trusted, true};
    return fail(Problem::kKeyConflict, trusted.file,
                "holds another key with the same id " + id + "; remove it first");
  }
  Status folder = ksnfs::makePrivateFolder(folder_);
  if (!folder) return folder.failure();
  TrustedKey added{id, folder_ + "/" + id + ".pub", key.value()};
  Status written = ksnfs::writeFileAtomically(added.file, publicKeyText(added.key), 0600);
  if (!written) return written.failure();
  return Added{added, false};
}

Result<TrustStore::Listing> TrustStore::list() const {
  Result<ksnfs::PrivateFiles> files = ksnfs::readPrivateFiles(folder_, ".pub", kLongestKeyFile);
  if (!files) return files.failure();
  Listing listing;
  for (const ksnfs::FolderFile& file : files->files) {
    // A file that cannot be read or parsed is set aside with its reason and the loop goes on, so
    // one broken file does not hide the good keys.
    if (!file.bytes) {
      listing.unusable.push_back(file.bytes.failure());
      continue;
    }
    Result<PublicKey> key = parsePublicKey(file.bytes.value(), file.path);
    if (!key) {
      listing.unusable.push_back(key.failure());
      continue;
    }
    listing.keys.push_back({keyIdOf(key.value()), file.path, key.value()});
  }
  listing.ignored = std::move(files->ignored);
  // Several files may hold the same key and thus share an id; the file name breaks the tie and
  // keeps the order fixed.
  std::sort(listing.keys.begin(), listing.keys.end(), [](const TrustedKey& a, const TrustedKey& b) {
    return a.id != b.id ? a.id < b.id : a.file < b.file;
  });
  return listing;
}

// The loop does not stop at the first match, because a copy of the key under another name would
// keep it trusted. If one removal fails, files removed before it stay removed, and a repeated call
// takes up the rest.
Status TrustStore::remove(const std::string& id) {
  Result<Listing> present = list();
  if (!present) return present.failure();
  bool found = false;
  for (const TrustedKey& trusted : present->keys) {
    if (trusted.id != id) continue;
    found = true;
    Status removed = ksnfs::removeFileDurably(trusted.file);
    if (!removed) return removed;
  }
  if (!found) return fail(Problem::kKeyNotTrusted, folder_, "holds no key with the id " + id);
  return Done{};
}

}  // namespace ksnmanifest
