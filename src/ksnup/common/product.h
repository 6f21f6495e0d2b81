// The names under which the update library meets the core services: the
// product and component of its trace records and message log lines, and the
// message resource its texts come from.
#ifndef KSNUP_COMMON_PRODUCT_H_
#define KSNUP_COMMON_PRODUCT_H_

namespace ksnup {

inline constexpr const char* kProductName = "Kestrin";
inline constexpr const char* kComponentName = "Update";
inline constexpr const char* kMessageLibrary = "KSNUPRES.DLL";

}  // namespace ksnup

#endif  // KSNUP_COMMON_PRODUCT_H_
