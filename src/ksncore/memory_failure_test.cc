// Running out of memory inside a message function: whichever allocation
// fails, no exception reaches the caller (a std::bad_alloc out of a message
// function used to end the program), and the functions work again as soon
// as memory is there.
//
// The global operator new of this test program can be told to fail the n-th
// allocation of the calling thread from now on; the test sweeps n from 0
// upwards until the calls get through without meeting the failure.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "ksncore/messages.h"
#include "ksncore/trace.h"
#include "support/test_env.h"

namespace {

thread_local long allocationsBeforeFailure = -1;  // -1: never fail

void* allocate(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// The nothrow forms too: the standard library frees what they give with the
// plain delete below, so all of them must come from the same place.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Every message function once: a catalog read from a file, its texts (one
// it has, one it lacks), both kinds of log line, and a trace record pair.
// The ready text is made by the caller: only the functions' own allocations
// are meant to fail.
void useEveryMessageFunction(const ConfigString& ready) {
  MessageCatalog catalog("KSNUPRES.DLL");
  ConfigString found = catalog.loadText(4250);
  ConfigString missing = catalog.loadText(1);
  MessageLog log("Kestrin", "Update", 0);
  log.logMessage(catalog, 4250);
  log.logText(ready);
  ApiTrace trace("Kestrin", "Update");
  trace.logEntry(4);
  trace.logExit(4, "0", 2);
}

TEST(MessageMemoryFailure, NoAllocationFailureEscapesAMessageFunction) {
  ksntest::TestEnvironment env;
  const std::string catalog = env.root() + "/catalog.txt";
  std::string texts;
  for (int n = 4200; n < 4300; ++n)
    texts += std::to_string(n) + "\ttext number " + std::to_string(n) + "\n";
  ksntest::writeFile(catalog, texts);
  setenv("KSN_MESSAGE_CATALOG", catalog.c_str(), 1);
  setenv("KSN_TRACE", "1", 1);
  const ConfigString ready(std::string(300, 't'));
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    allocationsBeforeFailure = n;
    bool threw = false;
    try {
      useEveryMessageFunction(ready);
    } catch (...) {
      threw = true;
    }
    const bool failureMet = allocationsBeforeFailure == -1;
    allocationsBeforeFailure = -1;
    EXPECT_FALSE(threw);
    if (!failureMet) break;
  }
  // Afterwards everything works as before.
  EXPECT_EQ(MessageCatalog("KSNUPRES.DLL").loadText(4250).text, "text number 4250");
  unsetenv("KSN_TRACE");
}

}  // namespace
