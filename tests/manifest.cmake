# Unit tests of the signed-manifest library of the tool: one binary from
# tools/ksnup/manifest/*_test.cc.
ksnup_area_tests(manifest_tests ${PROJECT_SOURCE_DIR}/tools/ksnup/manifest ksnup_manifest)
