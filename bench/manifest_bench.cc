// Hashing, signing and verifying the update benchmark's tree (10,000 files
// of 4 KiB in 100 folders and 4 files of 64 MiB), beside plainly reading
// every byte of it on one thread, in one run.
//
// "ReadTree" is what any copier pays to bring the bytes through memory;
// "HashTree" at 1, 4 and 8 threads shows what BLAKE2b adds and how far the
// pool spreads it; "SignFolder" is the publisher's whole command and
// "VerifyAndCompare" a workstation checking the signature and hashing the
// whole tree against it. The tree is made once, in the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "manifest/content_hash.h"
#include "fs/whole_file.h"
#include "manifest/key_files.h"
#include "manifest/manifest_signing.h"
#include "manifest/manifest_verification.h"
#include "manifest/source_tree.h"

namespace {

using namespace ksnmanifest;

constexpr int kFolders = 100;
constexpr int kSmallFiles = 10000;
constexpr std::size_t kSmallSize = 4096;
constexpr int kLargeFiles = 4;
constexpr std::size_t kLargeSize = 64u << 20;
constexpr std::int64_t kNow = 1800000000;

class BenchTree {
 public:
  BenchTree() {
    std::string block(kSmallSize, '\0');
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string dir = folder_.path() + "/d" + std::to_string(i % kFolders);
      std::filesystem::create_directories(dir);
      for (std::size_t b = 0; b < block.size(); ++b) block[b] = static_cast<char>(i + b * 31);
      std::ofstream(dir + "/f" + std::to_string(i) + ".dat", std::ios::binary) << block;
    }
    std::string large(kLargeSize, '\0');
    for (int i = 0; i < kLargeFiles; ++i) {
      for (std::size_t b = 0; b < large.size(); b += 4096) large[b] = static_cast<char>(i + b);
      std::ofstream(folder_.path() + "/large" + std::to_string(i) + ".bin", std::ios::binary) << large;
    }
    Result<std::vector<SourceFile>> files = listSourceFiles(folder_.path());
    for (const SourceFile& f : files.value()) paths_.push_back(f.hostPath);
    key_ = writeKeyPair(keys_.path() + "/bench").value().secretPath;
    // Once through, so the first benchmark does not pay for the write-back.
    (void)hashFiles(paths_);
  }
  const std::string& path() const { return folder_.path(); }
  const std::vector<std::string>& paths() const { return paths_; }
  const std::string& keyPath() const { return key_; }
  static std::int64_t bytes() {
    return static_cast<std::int64_t>(kSmallFiles * kSmallSize + kLargeFiles * kLargeSize);
  }

 private:
  ksntest::TempFolder folder_;
  ksntest::TempFolder keys_;
  std::vector<std::string> paths_;
  std::string key_;
};

BenchTree& tree() {
  static BenchTree* made = new BenchTree();  // kept for the whole run
  return *made;
}

void ReadTree(benchmark::State& state) {
  tree();  // made before the clock runs
  auto buffer = std::make_unique<unsigned char[]>(256 * 1024);
  for (auto _ : state) {
    std::uint64_t total = 0;
    for (const std::string& path : tree().paths()) {
      ksnfs::InputFile file(path);
      for (long n; (n = file.read(buffer.get(), 256 * 1024)) > 0;) total += static_cast<std::uint64_t>(n);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * BenchTree::bytes());
}
BENCHMARK(ReadTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void HashTree(benchmark::State& state) {
  tree();
  for (auto _ : state) {
    std::vector<Result<FileDigest>> digests = hashFiles(tree().paths(), static_cast<unsigned>(state.range(0)));
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetBytesProcessed(state.iterations() * BenchTree::bytes());
}
BENCHMARK(HashTree)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void SignFolder(benchmark::State& state) {
  SecretKey key = readSecretKeyFile(tree().keyPath()).value();
  for (auto _ : state) {
    SigningOptions options;
    options.now = kNow;
    Result<SigningReport> report = signFolder(tree().path(), key, options);
    if (!report) state.SkipWithError(report.failure().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * BenchTree::bytes());
}
BENCHMARK(SignFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void VerifyAndCompare(benchmark::State& state) {
  SecretKey key = readSecretKeyFile(tree().keyPath()).value();
  SigningOptions options;
  options.now = kNow;
  (void)signFolder(tree().path(), key, options);
  std::vector<TrustedKey> trusted{{keyIdOf(key.publicKey()), tree().keyPath(), key.publicKey()}};
  VerifyOptions verifyOptions;
  verifyOptions.now = kNow;
  for (auto _ : state) {
    Result<VerifiedManifest> manifest = verifySource(tree().path(), trusted, verifyOptions);
    if (!manifest) {
      state.SkipWithError(manifest.failure().message().c_str());
      break;
    }
    Result<std::vector<Failure>> differences = compareTree(tree().path(), manifest.value());
    if (!differences || !differences->empty()) state.SkipWithError("the tree differs from its manifest");
  }
  state.SetBytesProcessed(state.iterations() * BenchTree::bytes());
}
BENCHMARK(VerifyAndCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
