// How the record of placed files measures a file: its size and a hash of
// its contents, compared later by `ksnup verify` and `update --repair`.
//
// The record needs to notice a change, not to resist a forger (whoever can
// change the target can change the record beside it), so an update measures
// with XXH3-128, which runs at the speed of memory. Files of a signed source
// are measured with the BLAKE2b-256 their manifest is checked with, which
// the staging computes anyway, and records of earlier versions hold
// BLAKE2b-256 throughout; each recorded hash is compared by its own kind.
#ifndef KSNUP_TOOLS_UPDATE_PLACED_DIGEST_H_
#define KSNUP_TOOLS_UPDATE_PLACED_DIGEST_H_

#include <xxhash.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/content_hash.h"

namespace update {

enum class HashKind : uint8_t { Xxh3, Blake2b };

struct PlacedDigest {
  uint64_t size = 0;
  HashKind kind = HashKind::Xxh3;
  std::array<unsigned char, 32> hash{};  // XXH3-128 uses the first 16 bytes
  bool operator==(const PlacedDigest&) const = default;

  static PlacedDigest of(const ksnmanifest::FileDigest& blake2b);
};

// 32 lower-case hex digits for XXH3-128, 64 for BLAKE2b-256.
std::string hexOf(const PlacedDigest& digest);
// The kind and hash of such a text; nothing for any other.
std::optional<PlacedDigest> placedDigestOfHex(std::string_view hex);

// Feeds bytes in any pieces; finish() gives the size and hash of them all.
class PlacedHasher {
 public:
  explicit PlacedHasher(HashKind kind);
  void update(const void* data, std::size_t size);
  PlacedDigest finish();

 private:
  struct FreeState {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
  };
  uint64_t size_ = 0;
  std::unique_ptr<XXH3_state_t, FreeState> xxh3_;
  std::unique_ptr<ksnmanifest::ContentHasher> blake2b_;
};

// Measures the open regular file `fd` from its start to its end (pread, so
// its offset stays where it is), in `kind`; errno on a failed read. A file
// this process just wrote `size` bytes of is read up to there only.
inline constexpr uint64_t kToTheEnd = UINT64_MAX;
int measureOpenFile(int fd, HashKind kind, PlacedDigest* digest, uint64_t size = kToTheEnd);

// The calling thread's buffer of kThreadBuffer bytes for reading files,
// made on its first use and left unfilled: a thread that copies small
// files touches only the pages they take.
inline constexpr std::size_t kThreadBuffer = 1u << 20;
unsigned char* threadBuffer();

}  // namespace update

#endif  // KSNUP_TOOLS_UPDATE_PLACED_DIGEST_H_
