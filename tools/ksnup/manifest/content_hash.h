// BLAKE2b-256 hashes of file contents: a streaming hasher that a copier can
// feed block by block while it copies (so a file is read once), the hash of
// one file, and of many files in parallel on a small pool of threads.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_CONTENT_HASH_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_CONTENT_HASH_H_

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "manifest/manifest_problem.h"

namespace ksnmanifest {

using Digest = std::array<unsigned char, 32>;

// What the manifest says of a file, and what a hasher measures.
struct FileDigest {
  std::uint64_t size = 0;
  Digest hash{};
  bool operator==(const FileDigest&) const = default;
};

// 64 lower-case hex digits.
std::string toHex(const Digest& digest);
// The digest of exactly 64 lower-case hex digits; false for anything else.
bool fromHex(const std::string& text, Digest* digest);

// libsodium set up for this process; false when it cannot be (no entropy
// source). Every function of the library that needs it calls it first.
bool sodiumReady();

// Feeds bytes in any pieces; finish() gives the size and hash of them all.
class ContentHasher {
 public:
  ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(const void* data, std::size_t size);
  // The result; the hasher starts again empty afterwards.
  FileDigest finish();

 private:
  crypto_generichash_state state_;
  std::uint64_t size_ = 0;
};

// Reads and hashes one file (symlinks are not followed).
Result<FileDigest> hashFile(const std::string& path);

// Hashes every file of `paths` on up to `threads` threads (0: as many as the
// machine has, at most 8). The results are in the order of `paths`; a file
// that cannot be read has its own failure and does not stop the others.
std::vector<Result<FileDigest>> hashFiles(const std::vector<std::string>& paths,
                                          unsigned threads = 0);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_CONTENT_HASH_H_
