# Turns the message catalog text file into a C++ source that holds its bytes,
# so the built-in texts ship inside libksncore and are parsed by the same code
# that reads a KSN_MESSAGE_CATALOG file.
#
# cmake -DINPUT=<catalog.txt> -DOUTPUT=<file.cc> -P embed_catalog.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hexLength)
math(EXPR size "${hexLength} / 2")
# Sixteen bytes to a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
# (CMake's regular expressions have no {n}, so the group is spelled out.)
string(REPEAT "0x..," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_catalog.cmake; do not edit.
#include \"ksncore/builtin_catalog.h\"

namespace ksncore {

// One byte more than the file, so an empty catalog is a valid array too.
static const unsigned char kBytes[] = {
  ${bytes}0x00};

std::string_view builtinCatalogText() { return std::string_view(reinterpret_cast<const char*>(kBytes), ${size}); }

}  // namespace ksncore
")
# Rewriting an unchanged file would rebuild the library for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
