// Content hashes: the streaming hasher gives BLAKE2b-256 however the bytes
// come, and the parallel hasher gives each file its own result.
#include "manifest/content_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest_test_support.h"

namespace ksnmanifest {
namespace {

using testing::problemOf;

// Checks the streaming hasher, the hex form and the parallel file hasher against libsodium's
// one-shot hash, which this helper wraps so that expected values do not come from the code under
// test. The file test keeps paths and contents in step by index, since results are matched to
// files by position alone.
Digest rawHash(const std::string& bytes) {
  Digest digest;
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  return digest;
}

TEST(ContentHasher, GivesBlake2b256InAnyPieces) {
  ContentHasher hasher;
  // The published BLAKE2b-256 of no bytes.
  EXPECT_EQ(toHex(hasher.finish().hash), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");

  std::string bytes(300000, '\0');
  // The second term shifts the pattern every 251 bytes, so blocks of 256 are not all alike and a
  // swapped or repeated piece would change the hash.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  // Of these sizes 65536 leaves a short last piece: four full ones make 262144 bytes and 37856
  // remain.
  for (std::size_t piece : {std::size_t{1}, std::size_t{127}, std::size_t{65536}, bytes.size()}) {
    SCOPED_TRACE(piece);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      hasher.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    FileDigest digest = hasher.finish();  // also starts the hasher afresh
    EXPECT_EQ(digest.size, bytes.size());
    EXPECT_EQ(digest.hash, rawHash(bytes));
  }
}

TEST(ContentHasher, HexHasOneSpelling) {
  Digest digest = rawHash("x");
  Digest read;
  ASSERT_TRUE(fromHex(toHex(digest), &read));
  EXPECT_EQ(read, digest);
  std::string upper = toHex(digest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Besides upper case, these are 63 digits, 65 digits, a letter beyond f, blanks of the right
  // length, and no text.
  for (const std::string& bad : {upper, toHex(digest).substr(1), toHex(digest) + "0",
                                 std::string(63, '0') + "g", std::string(64, ' '), std::string()})
    EXPECT_FALSE(fromHex(bad, &read)) << bad;
}

TEST(HashFiles, HashesEveryFileInItsPlaceAndKeepsFailuresApart) {
  ksntest::TempFolder folder;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 0 to 351039 bytes, so the set has an empty file and, from i = 30 (270030
    // bytes), files longer than one 256 KiB read block.
    contents.push_back(std::string(static_cast<std::size_t>(i) * 9001, static_cast<char>('a' + i % 26)));
    paths.push_back(folder.path() + "/f" + std::to_string(i));
    ksntest::writeFile(paths.back(), contents.back());
  }
  // Inserted into both lists at the same place; f7 and the files after it move up by one.
  paths.insert(paths.begin() + 7, folder.path() + "/missing");
  contents.insert(contents.begin() + 7, "");
  ASSERT_EQ(::symlink(paths[0].c_str(), (folder.path() + "/link").c_str()), 0);
  paths.push_back(folder.path() + "/link");
  contents.push_back("");

  // One thread takes the files in the given order, four take them largest first, and 0 lets the
  // machine decide; the results must be in path order each time.
  for (unsigned threads : {1u, 4u, 0u}) {
    SCOPED_TRACE(threads);
    std::vector<Result<FileDigest>> results = hashFiles(paths, threads);
    ASSERT_EQ(results.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i == 7 || i + 1 == paths.size()) {  // the missing file and the symlink
        EXPECT_EQ(problemOf(results[i]), problemName(Problem::kUnreadable));
        EXPECT_EQ(results[i].failure().file, paths[i]);
        continue;
      }
      ASSERT_TRUE(results[i].ok()) << paths[i];
      EXPECT_EQ(results[i]->size, contents[i].size());
      EXPECT_EQ(results[i]->hash, rawHash(contents[i]));
    }
  }
  EXPECT_TRUE(hashFiles({}, 4).empty());
}

}  // namespace
}  // namespace ksnmanifest
