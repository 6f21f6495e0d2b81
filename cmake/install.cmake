# Install layout: headers, the three libraries, the tool, a pkg-config file,
# a CMake package (find_package(ksnup) gives ksnup::ksnup), the manual pages
# and the tool's bash completion.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ksnup ${PROJECT_SOURCE_DIR}/include/ksncore
                  ${PROJECT_SOURCE_DIR}/include/ksnrw
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ksnup ksncore ksnrw EXPORT ksnupTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ksnup_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The prefix is found from the .pc file's own place, so that an install with
# `cmake --install --prefix P` (not the configured prefix) is found as well.
file(RELATIVE_PATH KSNUP_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KSNUP_PC_TO_PREFIX "${KSNUP_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ksnup.pc.in ${PROJECT_BINARY_DIR}/ksnup.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ksnup.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT ksnupTargets NAMESPACE ksnup:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ksnup)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ksnupConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ksnupConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ksnup)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ksnupConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ksnupConfig.cmake ${PROJECT_BINARY_DIR}/ksnupConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ksnup)

# The manual pages (with the project's version filled in) and the bash
# completion of the tool.
foreach(page ksnup.1 ksnup.3)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/man/ksnup.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/man/ksnup.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/completion/ksnup.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ksnup)
# The formats of signed manifests, key files and the trust store.
install(FILES ${PROJECT_SOURCE_DIR}/man/ksnup-manifest.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
