// The public keys a user trusts to sign update sources.
//
// They live in the folder trusted-keys/ of the user's configuration folder
// ($XDG_CONFIG_HOME/kestrin/trusted-keys/), mode 0700, one public key file
// per key (the NAME.pub format), mode 0600. `add` stores a key as ID.pub; a
// key file put there by hand under another name ending ".pub" counts as
// well. A key is known by the id of its contents, never by its file name. A
// folder that another user could change is trusted for nothing, and so is a
// key file that only the user could not have written: only a regular file
// (no symlink, whatever it points to) owned by the user and writable by
// nobody else is read, once, through a descriptor of the checked folder.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_TRUST_STORE_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_TRUST_STORE_H_

#include <string>
#include <vector>

#include "manifest/key_files.h"
#include "manifest/manifest_problem.h"

namespace ksnmanifest {

struct TrustedKey {
  std::string id;
  std::string file;
  PublicKey key;
};

class TrustStore {
 public:
  // `configFolder` is the kestrin folder of the configuration ($XDG_CONFIG_HOME/kestrin).
  explicit TrustStore(const std::string& configFolder);

  const std::string& folder() const { return folder_; }

  struct Added {
    TrustedKey key;
    bool wasTrusted = false;  // the same key was there already; nothing changed
  };
  // Trusts the key of a public key file; a malformed one is refused.
  Result<Added> add(const std::string& publicKeyFile);

  struct Listing {
    std::vector<TrustedKey> keys;   // in the order of their ids
    std::vector<Failure> unusable;  // key files that hold no key or cannot be read
    // Entries ending ".pub" that are not a regular file only this user can
    // change, never read and never trusted: each names the file and says why
    // ("is a symlink", "is not a regular file", "is owned by another user",
    // "is writable by others"), in name order. A command that checks a
    // source warns of them: a key the user meant to trust is not used.
    std::vector<Failure> ignored;
  };
  // The keys of the folder; fails only when the folder itself cannot be
  // trusted (kTrustStoreUnsafe) or read.
  Result<Listing> list() const;

  // Removes every file of the key with that id; an unknown id is kKeyNotTrusted.
  // Ignored files are left alone: they hold no trusted key.
  Status remove(const std::string& id);

 private:
  std::string folder_;
};

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_TRUST_STORE_H_
