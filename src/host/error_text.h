// Error numbers in words a user understands, for the message log and for
// the reasons the library gives ("disk full" rather than "No space left on
// device"). Thread-safe.
#ifndef KSNUP_HOST_ERROR_TEXT_H_
#define KSNUP_HOST_ERROR_TEXT_H_

#include <string>

namespace host {

std::string describeError(int error);

}  // namespace host

#endif  // KSNUP_HOST_ERROR_TEXT_H_
