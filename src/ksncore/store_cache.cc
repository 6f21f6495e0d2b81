// The values a store connection has read, and the WAL-index header that
// tells whether they still hold.
#include "ksncore/store_cache.h"

#include <cstring>
#include <new>

namespace ksncore {
namespace {

// The only WAL-index version there is; another is a format not known here.
constexpr uint32_t kWalIndexVersion = 3007000;
constexpr int kChecksummedWords = 10;  // the checksum covers the first 40 bytes
constexpr std::size_t kInitFlagOffset = 12;

// Each word is loaded whole; with `acquire`, no later load can be done
// before it, which is the barrier between the two copies.
void copyWords(const volatile uint32_t* from, uint32_t* to, int order) {
  for (int i = 0; i < WalIndexHeader::kWords; ++i) to[i] = __atomic_load_n(&from[i], order);
}

// The key's last part, the one that tells the values of one list apart,
// is hashed word by word; the other three, alike in most keys, give only a
// sample of their first and last bytes and their lengths, worked out beside
// the key's hash rather than after it. Keys that differ only inside those
// three parts share a bucket, and the comparison tells them apart.
constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kNoteSeed = 0x243F6A8885A308D3ull;

uint64_t mix(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * kMultiplier;
  return hash ^ (hash >> 32);
}

uint64_t load64(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

uint64_t load32(const char* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

uint64_t rotate(uint64_t word, int by) { return (word << by) | (word >> (64 - by)); }

// The first and last bytes of `text` in one word, with no loop.
uint64_t sample(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) return load64(p) ^ rotate(load64(p + n - 8), 29);
  if (n >= 4) return load32(p) | (load32(p + n - 4) << 32);
  if (n == 0) return 0;
  return static_cast<unsigned char>(p[0]) |
         (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
         (static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
}

uint64_t hashText(uint64_t hash, std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  hash = mix(hash, n);
  for (; n > 16; n -= 8, p += 8) hash = mix(hash, load64(p));
  if (n > 8) return mix(mix(hash, load64(p)), load64(p + n - 8));
  return mix(hash, sample(std::string_view(p, n)));
}

// The part at `*at` of a kept key text, which advances past it; false when
// the text ends first.
bool nextPart(std::string_view text, std::size_t* at, std::string_view* part) {
  uint32_t length;
  if (text.size() - *at < sizeof length) return false;
  std::memcpy(&length, text.data() + *at, sizeof length);
  *at += sizeof length;
  if (text.size() - *at < length) return false;
  *part = text.substr(*at, length);
  *at += length;
  return true;
}

}  // namespace

std::size_t StoreCache::KeyHash::operator()(const StoreKey& key) const noexcept {
  const uint64_t context = sample(key.scope) ^ rotate(sample(key.component), 21) ^
                           rotate(sample(key.identifier), 42) ^ (key.scope.size() << 40) ^
                           (key.component.size() << 20) ^ key.identifier.size();
  return static_cast<std::size_t>(mix(hashText(0, key.key), context));
}

std::size_t StoreCache::KeyHash::operator()(const std::string& text) const {
  // Hashed as its parts, so a kept key and the StoreKey it came from meet;
  // a note, whose first length would be all ones, is hashed whole.
  std::string_view parts[4];
  std::size_t at = 0;
  bool split = true;
  for (std::string_view& part : parts) split = split && nextPart(text, &at, &part);
  if (split && at == text.size()) return (*this)(StoreKey{parts[0], parts[1], parts[2], parts[3]});
  return static_cast<std::size_t>(hashText(kNoteSeed, text));
}

bool StoreCache::KeyEqual::operator()(const StoreKey& key, const std::string& text) const noexcept {
  std::size_t at = 0;
  std::string_view part;
  for (std::string_view wanted : {key.scope, key.component, key.identifier, key.key})
    if (!nextPart(text, &at, &part) || part != wanted) return false;
  return at == text.size();
}

bool WalIndexHeader::operator==(const WalIndexHeader& other) const {
  return std::memcmp(words, other.words, sizeof words) == 0;
}

bool readWalIndexHeader(const volatile void* walIndex, WalIndexHeader* header) {
  if (walIndex == nullptr) return false;
  const volatile uint32_t* copies = static_cast<const volatile uint32_t*>(walIndex);
  // A writer fills the second copy first and the first last, with a barrier
  // between; read in the other order, equal copies cannot be half of one
  // commit and half of another.
  WalIndexHeader first;
  WalIndexHeader second;
  copyWords(copies, first.words, __ATOMIC_ACQUIRE);
  copyWords(copies + WalIndexHeader::kWords, second.words, __ATOMIC_RELAXED);
  if (!(first == second)) return false;
  unsigned char bytes[sizeof first.words];
  std::memcpy(bytes, first.words, sizeof bytes);
  if (first.words[0] != kWalIndexVersion || bytes[kInitFlagOffset] != 1) return false;
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  for (int i = 0; i < kChecksummedWords; i += 2) {
    s1 += first.words[i] + s2;
    s2 += first.words[i + 1] + s1;
  }
  if (first.words[10] != s1 || first.words[11] != s2) return false;
  *header = first;
  return true;
}

void StoreCache::adopt(const WalIndexHeader& header) noexcept {
  if (holds(header)) return;
  values_.clear();
  header_ = header;
  known_ = true;
}

bool StoreCache::buildProbe(const StoreKey& key) noexcept {
  // Each part is preceded by its length, so no text can pass for another
  // split of the same characters.
  try {
    probe_.clear();
    for (std::string_view part : {key.scope, key.component, key.identifier, key.key}) {
      const uint32_t length = static_cast<uint32_t>(part.size());
      probe_.append(reinterpret_cast<const char*>(&length), sizeof length);
      probe_.append(part);
    }
    return true;
  } catch (...) {
    return false;
  }
}

const StoreCache::Value* StoreCache::find(const StoreKey& key) noexcept {
  if (!known_ || values_.empty()) return nullptr;
  auto found = values_.find(key);
  return found == values_.end() ? nullptr : &found->second;
}

bool StoreCache::buildNoteProbe(std::string_view name) noexcept {
  // A key's text begins with the length of its scope, which is never all
  // ones; a note's begins with all ones.
  try {
    probe_.assign(sizeof(uint32_t), '\xff');
    probe_.append(name);
    return true;
  } catch (...) {
    return false;
  }
}

const StoreCache::Value* StoreCache::findNote(std::string_view name) noexcept {
  if (!known_ || values_.empty() || !buildNoteProbe(name)) return nullptr;
  auto found = values_.find(probe_);
  return found == values_.end() ? nullptr : &found->second;
}

void StoreCache::putNote(std::string_view name, std::string_view text) noexcept {
  if (known_ && buildNoteProbe(name)) keep(&text);
}

void StoreCache::put(const StoreKey& key, const std::string_view* text) noexcept {
  if (known_ && buildProbe(key)) keep(text);
}

// Keeps `text` under the key text in probe_.
void StoreCache::keep(const std::string_view* text) noexcept {
  try {
    if (values_.size() >= kMaxValues && values_.count(probe_) == 0) values_.clear();
    Value& value = values_[probe_];
    value.present = text != nullptr;
    // Assigned in place, the old text's memory is reused where it suffices.
    if (text != nullptr)
      value.text.assign(text->data(), text->size());
    else
      value.text.clear();
  } catch (...) {
    // Out of memory: the value may be half kept, so none is; the reads go
    // to the store until the cache fills again.
    values_.clear();
  }
}

void StoreCache::forget(const StoreKey& key) noexcept {
  if (values_.empty()) return;
  auto found = values_.find(key);
  if (found != values_.end()) values_.erase(found);
}

void StoreCache::clear() noexcept {
  values_.clear();
  known_ = false;
}

}  // namespace ksncore
