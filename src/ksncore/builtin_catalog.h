// The catalog text that is built into the library (messages/ksnupres.txt,
// embedded at build time by embed_catalog.cmake).
#ifndef KSNCORE_BUILTIN_CATALOG_H_
#define KSNCORE_BUILTIN_CATALOG_H_

#include <string_view>

namespace ksncore {

// The file's bytes, in the format that MessageCatalog parses.
std::string_view builtinCatalogText();

}  // namespace ksncore

#endif  // KSNCORE_BUILTIN_CATALOG_H_
