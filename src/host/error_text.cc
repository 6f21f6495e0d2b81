// Words for error numbers: our own for the ones a user meets most, the C
// library's for the rest.
#include "host/error_text.h"

#include <cerrno>
#include <cstring>

namespace host {

std::string describeError(int error) {
  switch (error) {
    case ENOSPC: return "disk full";
    case EDQUOT: return "disk quota exceeded";
    case EFBIG: return "the file size limit is reached";
    case EIO: return "input/output error of the device";
    case EROFS: return "read-only file system";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOMEM: return "out of memory";
    default: break;
  }
  char buffer[128];
  // The GNU form returns the text, which may or may not be in the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace host
