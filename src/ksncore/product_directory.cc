// getProductDirectory: the folder of the suite's per-user files on this host.
//
// The suite asks for it to find files of its own beside the product; here
// that is the state folder, where the message log and the trace live.
#include <algorithm>
#include <cstring>
#include <string>

#include "host/paths.h"
#include "ksncore/messages.h"

int32_t getProductDirectory(int32_t /*which*/, char* buffer, uint32_t bufferLength) {
  if (buffer == nullptr || bufferLength == 0) return 0;
  try {
    std::string folder = host::stateFolder();
    std::size_t copied = std::min<std::size_t>(folder.size(), bufferLength - 1);
    std::memcpy(buffer, folder.data(), copied);
    buffer[copied] = '\0';
    return 1;
  } catch (...) {
    buffer[0] = '\0';
    return 0;
  }
}
