// Kernel tables the update driver can put under the engine for a test, each
// set by an option of the driver that any command takes.
#ifndef KSNUP_TESTS_UPDATE_TEST_KERNELS_H_
#define KSNUP_TESTS_UPDATE_TEST_KERNELS_H_

#include <string>

namespace ksntest {

// --fail FAULTS: makes kernel calls fail as the list FAULTS says
// (fault_kernel.cc); false for a list it cannot read.
bool failKernelCalls(const std::string& faults);

// --record FILE: writes every change the run makes to files, as it makes
// it, to FILE; false when FILE cannot be created.
bool recordKernelCalls(const std::string& file);

}  // namespace ksntest

#endif  // KSNUP_TESTS_UPDATE_TEST_KERNELS_H_
