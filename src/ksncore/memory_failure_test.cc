// Running out of memory inside a message function or the store's cache:
// whichever allocation fails, no exception reaches the caller (a
// std::bad_alloc out of a message function used to end the program), a read
// through the cache still gives what the store holds, and everything works
// again as soon as memory is there.
//
// The global operator new of this test program can be told to fail the n-th
// allocation of the calling thread from now on; the test sweeps n from 0
// upwards until the calls get through without meeting the failure.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "ksncore/configuration.h"
#include "ksncore/messages.h"
#include "ksncore/store_cache.h"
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

// The cache alone: a value that could not be kept is absent, never wrong,
// and the values kept before stay right or go.
TEST(StoreCacheMemoryFailure, AValueThatCannotBeKeptIsLeftOut) {
  ksncore::WalIndexHeader header;
  header.words[0] = 1;
  const std::string earlier(40, 'e');
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    ksncore::StoreCache cache;
    cache.adopt(header);
    const std::string_view earlierText = earlier;
    cache.put({"s", "c", "i", "earlier"}, &earlierText);
    const std::string key(30 + n, 'k'), text(50, 't');
    const std::string_view view = text;
    allocationsBeforeFailure = n;
    cache.put({"s", "c", "i", key}, &view);
    const ksncore::StoreCache::Value* kept = cache.find({"s", "c", "i", key});
    const ksncore::StoreCache::Value* before = cache.find({"s", "c", "i", "earlier"});
    const bool failureMet = allocationsBeforeFailure == -1;
    allocationsBeforeFailure = -1;
    if (kept != nullptr) {
      EXPECT_EQ(kept->text, text);
    }
    if (before != nullptr) {
      EXPECT_EQ(before->text, earlier);
    }
    if (!failureMet) {
      EXPECT_NE(kept, nullptr);
      break;
    }
  }
}

// Reads in a scope make no allocations of their own for short values, so
// each one the sweep fails is the cache's: the read goes to the store and
// gives what it holds.
TEST(StoreCacheMemoryFailure, ARunOutOfMemoryInTheCacheReadsThroughTheStore) {
  ksntest::TestEnvironment env;
  ksntest::EnvironmentSetting cacheOn("KSN_STORE_CACHE", "1");
  const PiBbIdentifierBasedKeyWord keyword("Update entries", "Update", ">>CURUSER", 3, 0);
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    // A key longer each round, so the cache needs new memory for it.
    const ConfigString key(std::string("key ") + std::string(20 + n, 'k'));
    const ConfigString value("round " + std::to_string(n % 1000));  // kept in the string itself
    ASSERT_EQ(keyword.setAttributeValue(key, value), 1);
    bool threw = false;
    bool failureMet = false;
    {
      StoreTransaction scope(StoreTransaction::kRead, StoreTransaction::kCacheAllowed);
      allocationsBeforeFailure = n;
      try {
        EXPECT_EQ(keyword.getAttributeValue(key, "absent", 0).text, value.text);  // fills
        EXPECT_EQ(keyword.getAttributeValue(key, "absent", 0).text, value.text);  // kept
        EXPECT_EQ(keyword.getAttributeValue("nothing", "absent", 0).text, "absent");
      } catch (...) {
        threw = true;
      }
      failureMet = allocationsBeforeFailure == -1;
      allocationsBeforeFailure = -1;
      EXPECT_FALSE(scope.failed());
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(keyword.getAttributeValue(key, "absent", 0).text, value.text);
    if (!failureMet) {
      EXPECT_GT(n, 0) << "the reads met no allocation of the cache";
      break;
    }
    ASSERT_LT(n, 1000);
  }
}

}  // namespace
