// The ways the tool's file work, signing and checking a source folder can
// fail, as values.
//
// Every operation of the file library, the manifest library and the update
// engine returns a Result: the value, or a Failure that says what went wrong
// (a Problem the caller can act on), which file it concerns, a sentence for
// people and, for a failed system call, its errno. Nothing here throws.
#ifndef KSNUP_TOOLS_FS_STATUS_H_
#define KSNUP_TOOLS_FS_STATUS_H_

#include <string>
#include <utility>
#include <variant>

namespace ksnfs {

enum class Problem {
  // Reading and writing files.
  kUnreadable,          // a file or folder could not be read
  kWriteFailed,         // a file could not be written or made durable
  kSourceChanged,       // a source file changed between the plan and its copy
  kStoreFailed,         // the configuration store could not be read or written
  // Key files and the trust store.
  kKeyMalformed,        // a key file does not hold one base64 key of the right length
  kKeyExists,           // the secret key file is there already
  kKeyNotTrusted,       // no trusted key has that id
  kKeyConflict,         // the trust store holds another key under the same id
  kTrustStoreUnsafe,    // the trusted-keys folder is not private to the user
  // The manifest and its signature on a workstation.
  kManifestMissing,     // the source has no manifest
  kSignatureMissing,    // the manifest has no signature file
  kSignatureMalformed,  // the signature file does not hold one base64 signature
  kUntrustedKey,        // signed by a key the user does not trust
  kBadSignature,        // the manifest's bytes are not the ones that were signed
  kKeyIdMismatch,       // the document names another key than the one that signed it
  kReplayed,            // the sequence is below the one last applied
  kExpired,             // the expiry time has passed
  // The document itself.
  kMalformedDocument,   // not JSON, a missing field or a field of the wrong type; a
                        // package list with a line that is cut or not ended
  kUnknownField,        // a field this version does not know
  kUnsupportedVersion,  // another format or format version
  kBadPath,             // a path that is empty, absolute, has a drive, "." or "..", or
                        // a name the drive map refuses
  kDuplicatePath,       // a path listed twice
  kBadSize,             // a size that is not an unsigned integer
  kBadHash,             // a hash that is not 64 lower-case hex digits
  // Signing a folder.
  kUnsupportedFile,     // a symlink, device, pipe or socket below the folder
  kPreviousManifest,    // the manifest being replaced is not signed by this key
  kBadArgument,         // an expiry or sequence out of range
  // The applied-sequence state.
  kStateMalformed,      // a state file of an entry (its sequence, its placed files) is damaged
  // A file measured against the manifest.
  kNotListed,           // the manifest does not list the file
  kSizeMismatch,        // its size differs from the manifest's
  kHashMismatch,        // its hash differs from the manifest's
  kFileMissing,         // the manifest lists a file the folder lacks
  kLongerThanListed,    // a file goes on past the size the manifest lists
  // What an entry's policy asks of the source.
  kNameMissing,         // the entry asks for a named manifest; this one has no name
  kNameMismatch,        // the manifest names another part of the suite
  kTooFewSignatures,    // fewer distinct trusted keys signed it than the entry asks for
  kTooLarge,            // a manifest, signature or timestamp file over its limit
  kTimestampMissing,    // the entry asks for freshness; the source has no timestamp
  kTimestampMismatch,   // the timestamp names another manifest
  kTimestampStale,      // the timestamp was made longer ago than the entry allows
  kTimestampExpired,    // the timestamp's expiry has passed
};

// A short stable name of the problem ("bad-signature"), for logs and JSON.
const char* problemName(Problem problem);

struct Failure {
  Problem problem;
  std::string file;    // the file or folder concerned (may be empty)
  std::string detail;  // what was found, in words
  int error = 0;       // the errno of the system call that failed, or 0

  // "FILE: DETAIL", or DETAIL alone without a file.
  std::string message() const;
};

// The value of an operation, or why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// For operations that give nothing but success.
struct Done {};
using Status = Result<Done>;

inline Failure fail(Problem problem, std::string file, std::string detail) {
  return Failure{problem, std::move(file), std::move(detail)};
}

// The text of an errno, safe on any thread (unlike strerror).
std::string errorText(int error);

// A failed system call: `detail` is "WHAT: <the errno's text>".
Failure failCall(Problem problem, std::string file, const std::string& what, int error);

}  // namespace ksnfs

#endif  // KSNUP_TOOLS_FS_STATUS_H_
