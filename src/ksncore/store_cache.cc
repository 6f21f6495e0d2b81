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

}  // namespace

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
  if (!known_ || values_.empty() || !buildProbe(key)) return nullptr;
  auto found = values_.find(probe_);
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
  if (buildProbe(key))
    values_.erase(probe_);
  else
    values_.clear();
}

void StoreCache::clear() noexcept {
  values_.clear();
  known_ = false;
}

}  // namespace ksncore
