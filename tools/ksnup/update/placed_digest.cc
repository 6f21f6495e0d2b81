// Measuring placed files (placed_digest.h).
#include "update/placed_digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "update/file_work.h"

namespace update {
namespace {

// Measures files as a size and a hash of one of two kinds, XXH3-128 or BLAKE2b-256, and turns such
// hashes into hex text and back. measureOpenFile reads into the thread's buffer and feeds a
// PlacedHasher, which holds the state of one kind only and tells by it which library to call. The
// length of the hex text alone names the kind when it is read back, so both directions count on 16
// and 32 bytes.
constexpr std::size_t kXxh3Bytes = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

// Upper-case digits give -1 too: hexOf does not write them, so each hash has one spelling.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::size_t bytesOf(HashKind kind) { return kind == HashKind::Xxh3 ? kXxh3Bytes : 32; }

}  // namespace

PlacedDigest PlacedDigest::of(const ksnmanifest::FileDigest& blake2b) {
  PlacedDigest digest;
  digest.size = blake2b.size;
  digest.kind = HashKind::Blake2b;
  digest.hash = blake2b.hash;
  return digest;
}

std::string hexOf(const PlacedDigest& digest) {
  std::string hex;
  for (std::size_t i = 0; i < bytesOf(digest.kind); ++i) {
    hex += kHexDigits[digest.hash[i] >> 4];
    hex += kHexDigits[digest.hash[i] & 0xf];
  }
  return hex;
}

std::optional<PlacedDigest> placedDigestOfHex(std::string_view hex) {
  PlacedDigest digest;
  if (hex.size() == 2 * kXxh3Bytes) {
    digest.kind = HashKind::Xxh3;
  } else if (hex.size() == 64) {
    digest.kind = HashKind::Blake2b;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest.hash[i] = static_cast<unsigned char>(high << 4 | low);
  }
  // The size is still 0 here, since the text does not hold it; decodeLine fills it in from its own
  // field.
  return digest;
}

PlacedHasher::PlacedHasher(HashKind kind) {
  if (kind == HashKind::Xxh3) {
    xxh3_.reset(XXH3_createState());
    if (!xxh3_) throw std::bad_alloc();
    XXH3_128bits_reset(xxh3_.get());
  } else {
    blake2b_ = std::make_unique<ksnmanifest::ContentHasher>();
  }
}

void PlacedHasher::update(const void* data, std::size_t size) {
  size_ += size;
  if (xxh3_) {
    XXH3_128bits_update(xxh3_.get(), data, size);
  } else {
    blake2b_->update(data, size);
  }
}

PlacedDigest PlacedHasher::finish() {
  if (blake2b_) return PlacedDigest::of(blake2b_->finish());
  PlacedDigest digest;
  digest.size = size_;
  XXH128_canonical_t canonical;
  // The canonical form has a fixed byte order, so the hex text does not depend on the machine's
  // endianness.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(xxh3_.get()));
  std::memcpy(digest.hash.data(), canonical.digest, kXxh3Bytes);
  return digest;
}

unsigned char* threadBuffer() {
  static thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kThreadBuffer]);
  return buffer.get();
}

int measureOpenFile(int fd, HashKind kind, PlacedDigest* digest, uint64_t size) {
  unsigned char* const buffer = threadBuffer();
  PlacedHasher hasher(kind);
  for (off_t at = 0; static_cast<uint64_t>(at) < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kThreadBuffer, size - static_cast<uint64_t>(at)));
    const ssize_t n = kernel().pread(fd, buffer, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The file ended first. With kToTheEnd this is the usual way out, and the digest then counts
    // the bytes read, not the size asked for.
    if (n == 0) break;
    hasher.update(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  *digest = hasher.finish();
  return 0;
}

}  // namespace update
