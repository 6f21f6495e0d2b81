// Test helpers of the manifest library: a source folder to fill and sign,
// and key pairs made in a folder of their own.
#ifndef KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_TEST_SUPPORT_H_
#define KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_env.h"
#include "manifest/key_files.h"
#include "manifest/manifest_problem.h"
#include "manifest/manifest_verification.h"

namespace ksnmanifest::testing {

// A key pair written to NAME.key and NAME.pub in a folder of the test's.
struct TestKey {
  std::string secretPath, publicPath, id;
  SecretKey secret;
};

inline TestKey makeKey(const std::string& folder, const std::string& name) {
  Result<KeyPairFiles> files = writeKeyPair(folder + "/" + name);
  EXPECT_TRUE(files.ok()) << (files.ok() ? "" : files.failure().message());
  Result<SecretKey> secret = readSecretKeyFile(files->secretPath);
  EXPECT_TRUE(secret.ok());
  return {files->secretPath, files->publicPath, files->keyId, secret.value()};
}

// Writes `contents` to `relative` (forward slashes) below `folder`, making
// its folders.
inline void put(const std::string& folder, const std::string& relative, const std::string& contents) {
  std::filesystem::path path = std::filesystem::path(folder) / relative;
  std::filesystem::create_directories(path.parent_path());
  ksntest::writeFile(path.string(), contents);
}

// The name of a failed result's problem, for EXPECT_EQ against
// problemName(...); a success reads "(succeeded)".
template <class T>
std::string problemOf(const Result<T>& result) {
  return result.ok() ? std::string("(succeeded)") : problemName(result.failure().problem);
}

// Verification at `now` with a floor for every key and no other policy.
inline VerifyOptions optionsAt(std::int64_t now, std::uint64_t lastApplied = 0) {
  VerifyOptions options;
  options.now = now;
  options.lastAppliedSequence = lastApplied;
  return options;
}

// Verification at `now` against what an entry had applied.
inline VerifyOptions optionsAt(std::int64_t now, const AppliedState& applied) {
  VerifyOptions options = optionsAt(now, applied.anyKeyFloor);
  options.applied = applied.keys;
  return options;
}

}  // namespace ksnmanifest::testing

#endif  // KSNUP_TOOLS_KSNUP_MANIFEST_MANIFEST_TEST_SUPPORT_H_
