// Kernel calls made to fail on purpose (test_kernels.h).
#include "test_kernels.h"

namespace ksntest {

bool failKernelCalls(const std::string&) { return false; }

}  // namespace ksntest
