// Fuzzes the strict reader of signed manifests. A document it accepts must
// list only valid paths, and must read back the same after it is written
// again; the reader and the key id reader must never crash on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest_document.h"
#include "manifest/source_tree.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ksnmanifest::claimedKeyId(bytes);
  auto document = ksnmanifest::parseManifest(bytes, "fuzz");
  if (!document) return 0;
  for (const auto& [path, digest] : document->files) check(ksnmanifest::manifestPathProblem(path).empty());
  auto written = ksnmanifest::renderManifest(document.value());
  check(written.ok());
  auto again = ksnmanifest::parseManifest(written.value(), "fuzz");
  check(again.ok());
  check(again->keyId == document->keyId && again->sequence == document->sequence &&
        again->expires == document->expires && again->level == document->level &&
        again->files == document->files);
  return 0;
}
