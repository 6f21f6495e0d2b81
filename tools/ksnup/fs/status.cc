// Names of the problems and the sentence a failure gives people.
#include "fs/status.h"

#include <system_error>

namespace ksnfs {

// Turns failures into words: a fixed name for programs to match and a sentence for people.
// failCall builds its detail through errorText and keeps the error number beside it;
// Failure::message puts the file in front when there is one. No state is kept between calls. The
// switch has no default, so a compiler that checks enum switches can point at an enumerator left
// without a name.
const char* problemName(Problem problem) {
  switch (problem) {
    case Problem::kUnreadable: return "unreadable";
    case Problem::kWriteFailed: return "write-failed";
    case Problem::kSourceChanged: return "source-changed";
    case Problem::kStoreFailed: return "store-failed";
    case Problem::kKeyMalformed: return "key-malformed";
    case Problem::kKeyExists: return "key-exists";
    case Problem::kKeyNotTrusted: return "key-not-trusted";
    case Problem::kKeyConflict: return "key-conflict";
    case Problem::kTrustStoreUnsafe: return "trust-store-unsafe";
    case Problem::kManifestMissing: return "manifest-missing";
    case Problem::kSignatureMissing: return "signature-missing";
    case Problem::kSignatureMalformed: return "signature-malformed";
    case Problem::kUntrustedKey: return "untrusted-key";
    case Problem::kBadSignature: return "bad-signature";
    case Problem::kKeyIdMismatch: return "key-id-mismatch";
    case Problem::kReplayed: return "replayed";
    case Problem::kExpired: return "expired";
    case Problem::kMalformedDocument: return "malformed-document";
    case Problem::kUnknownField: return "unknown-field";
    case Problem::kUnsupportedVersion: return "unsupported-version";
    case Problem::kBadPath: return "bad-path";
    case Problem::kDuplicatePath: return "duplicate-path";
    case Problem::kBadSize: return "bad-size";
    case Problem::kBadHash: return "bad-hash";
    case Problem::kUnsupportedFile: return "unsupported-file";
    case Problem::kPreviousManifest: return "previous-manifest";
    case Problem::kBadArgument: return "bad-argument";
    case Problem::kStateMalformed: return "state-malformed";
    case Problem::kNotListed: return "not-listed";
    case Problem::kSizeMismatch: return "size-mismatch";
    case Problem::kHashMismatch: return "hash-mismatch";
    case Problem::kFileMissing: return "file-missing";
    case Problem::kLongerThanListed: return "longer-than-listed";
    case Problem::kNameMissing: return "name-missing";
    case Problem::kNameMismatch: return "name-mismatch";
    case Problem::kTooFewSignatures: return "too-few-signatures";
    case Problem::kTooLarge: return "too-large";
    case Problem::kTimestampMissing: return "timestamp-missing";
    case Problem::kTimestampMismatch: return "timestamp-mismatch";
    case Problem::kTimestampStale: return "timestamp-stale";
    case Problem::kTimestampExpired: return "timestamp-expired";
  }
  // Reached only by a value outside the enumerators, such as a number cast to Problem; even then
  // the caller gets a string and not null.
  return "unknown";
}

std::string Failure::message() const {
  if (file.empty()) return detail;
  return file + ": " + detail;
}

// generic_category reads the number as a POSIX errno, and message() returns a string of its own,
// not a pointer into a shared buffer.
std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The error number comes in as an argument because building the strings here could change errno
// before it was read.
Failure failCall(Problem problem, std::string file, const std::string& what, int error) {
  Failure failure{problem, std::move(file), what + ": " + errorText(error)};
  // The braces above leave `error` at its default of 0, so the number is set separately.
  failure.error = error;
  return failure;
}

}  // namespace ksnfs
