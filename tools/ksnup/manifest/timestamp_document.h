// The timestamp document KSNUP.TIMESTAMP: a short signed statement that a
// manifest is still the current one, so a publisher keeps sources fresh
// without hashing a large tree again.
//
//   {
//     "format": "ksnup-timestamp",
//     "version": 1,
//     "keyId": "3f9a0c2e51b7d846",   the id of the key that signs it
//     "manifest": "<64 hex digits>",  BLAKE2b-256 of the manifest file's bytes
//     "sequence": 7,                  that manifest's sequence
//     "made": 1767225600,             seconds since 1970 (UTC)
//     "expires": 1767312000
//   }
//
// KSNUP.TIMESTAMP.sig beside it holds one line: base64 of the Ed25519
// signature of the timestamp file's exact bytes. Reading is as strict as for
// the manifest: an unknown, repeated, missing or mistyped field refuses it.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_TIMESTAMP_DOCUMENT_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_TIMESTAMP_DOCUMENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "manifest/content_hash.h"
#include "manifest/manifest_problem.h"

namespace ksnmanifest {

inline constexpr std::uint32_t kDefaultTimestampHours = 24;
inline constexpr std::uint32_t kLongestTimestampHours = 720;

struct TimestampDocument {
  std::string keyId;
  Digest manifest{};
  std::uint64_t sequence = 0;
  std::int64_t made = 0;
  std::int64_t expires = 0;
};

std::string renderTimestamp(const TimestampDocument& document);

// Reads a timestamp; `file` names it in a failure.
Result<TimestampDocument> parseTimestamp(std::string_view bytes, const std::string& file);

}  // namespace ksnmanifest

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_TIMESTAMP_DOCUMENT_H_
