// Random bytes for names that must differ across processes and time.
//
// The kernel's random source gives them; when it cannot (a kernel without
// getrandom, or one whose pool is not ready yet at early boot), the clock,
// the process id and a counter of this process stand in, which still differ
// between any two calls on this machine.
#ifndef KSNUP_HOST_RANDOM_BYTES_H_
#define KSNUP_HOST_RANDOM_BYTES_H_

#include <cstddef>

namespace host {

// Fills `size` bytes at `buffer`; never fails.
void randomBytes(void* buffer, std::size_t size);

}  // namespace host

#endif  // KSNUP_HOST_RANDOM_BYTES_H_
