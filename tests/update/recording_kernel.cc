// Every change of a run to files, recorded (test_kernels.h).
#include "test_kernels.h"

namespace ksntest {

bool recordKernelCalls(const std::string&) { return false; }

}  // namespace ksntest
