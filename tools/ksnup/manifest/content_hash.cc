// Hashing with libsodium's crypto_generichash (BLAKE2b) at 32 bytes. The
// pool is a handful of threads that take the next file by an atomic index,
// so a few large files and many small ones spread evenly.
#include "manifest/content_hash.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "fs/whole_file.h"

namespace ksnmanifest {
namespace {

constexpr std::size_t kReadBlock = 256 * 1024;
constexpr unsigned kMostThreads = 8;

}  // namespace

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string toHex(const Digest& digest) {
  char text[sizeof(Digest) * 2 + 1];
  sodium_bin2hex(text, sizeof text, digest.data(), digest.size());
  return std::string(text, sizeof(Digest) * 2);
}

bool fromHex(const std::string& text, Digest* digest) {
  if (text.size() != digest->size() * 2) return false;
  // libsodium reads upper case as well; the manifest has one spelling only.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  std::size_t length = 0;
  return sodium_hex2bin(digest->data(), digest->size(), text.data(), text.size(), nullptr, &length,
                        nullptr) == 0 &&
         length == digest->size();
}

ContentHasher::ContentHasher() {
  sodiumReady();
  crypto_generichash_init(&state_, nullptr, 0, sizeof(Digest));
}

void ContentHasher::update(const void* data, std::size_t size) {
  crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
  size_ += size;
}

FileDigest ContentHasher::finish() {
  FileDigest result;
  crypto_generichash_final(&state_, result.hash.data(), result.hash.size());
  result.size = size_;
  size_ = 0;
  crypto_generichash_init(&state_, nullptr, 0, sizeof(Digest));
  return result;
}

namespace {

Result<FileDigest> hashWithBuffer(const std::string& path, unsigned char* buffer) {
  ksnfs::InputFile file(path);
  if (!file.isOpen()) return fail(Problem::kUnreadable, path, "cannot be opened: " + file.errorText());
  ContentHasher hasher;
  for (;;) {
    long n = file.read(buffer, kReadBlock);
    if (n < 0) return fail(Problem::kUnreadable, path, "cannot be read: " + file.errorText());
    if (n == 0) break;
    hasher.update(buffer, static_cast<std::size_t>(n));
  }
  return hasher.finish();
}

}  // namespace

Result<FileDigest> hashFile(const std::string& path) {
  auto buffer = std::make_unique<unsigned char[]>(kReadBlock);
  return hashWithBuffer(path, buffer.get());
}

std::vector<Result<FileDigest>> hashFiles(const std::vector<std::string>& paths,
                                          unsigned threads) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostThreads);
  threads = std::min<std::size_t>(threads, std::max<std::size_t>(paths.size(), 1));
  // The largest files go first: one large file hashed last would keep a
  // single thread busy long after the others ran out of work.
  std::vector<std::pair<std::uintmax_t, std::size_t>> order;
  order.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::error_code error;
    std::uintmax_t size = threads > 1 ? std::filesystem::file_size(paths[i], error) : 0;
    order.emplace_back(error ? 0 : size, i);
  }
  if (threads > 1)
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::optional<Result<FileDigest>>> slots(paths.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    auto buffer = std::make_unique<unsigned char[]>(kReadBlock);
    for (std::size_t k; (k = next.fetch_add(1)) < order.size();) {
      std::size_t i = order[k].second;
      slots[i].emplace(hashWithBuffer(paths[i], buffer.get()));
    }
  };
  {
    std::vector<std::jthread> pool;
    // A thread that cannot be started leaves its share to the others.
    try {
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
  }  // the pool joins here
  std::vector<Result<FileDigest>> results;
  results.reserve(paths.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace ksnmanifest
