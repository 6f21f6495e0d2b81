// Random bytes from getrandom, with a stand-in made of the clock, the
// process id and a counter when the kernel gives none.
#include "host/random_bytes.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace host {
namespace {

// One step of a well-mixing 64-bit generator: distinct inputs give distinct
// outputs, so distinct (time, pid, counter) triples stay distinct.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

void standIn(unsigned char* out, std::size_t size) {
  static std::atomic<uint64_t> counter{0};
  uint64_t words[2] = {
      mix(nanoseconds(CLOCK_REALTIME) ^ (static_cast<uint64_t>(getpid()) << 40)),
      mix(counter.fetch_add(1) ^ mix(nanoseconds(CLOCK_MONOTONIC)))};
  for (std::size_t i = 0; i < size; i += sizeof words) {
    std::size_t n = size - i < sizeof words ? size - i : sizeof words;
    std::memcpy(out + i, words, n);
    words[0] = mix(words[0]);
    words[1] = mix(words[1]);
  }
}

}  // namespace

void randomBytes(void* buffer, std::size_t size) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(out + filled, size - filled, GRND_NONBLOCK);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      standIn(out + filled, size - filled);
      return;
    }
  }
}

}  // namespace host
