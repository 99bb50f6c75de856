# What `cmake --install` lays down: both shared libraries with their versions, the public headers, a CMake package
# (find_package(vym_velk)) and a pkg-config file (vym_velk.pc).
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vym_velk)

install(TARGETS revorav vym_velk EXPORT vym_velkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT vym_velkTargets NAMESPACE vym_velk:: DESTINATION ${package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vym_velkConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/vym_velkConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vym_velkConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vym_velkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vym_velkConfigVersion.cmake
    DESTINATION ${package_dir})

# The prefix is found from where the file lies, so that a copy installed under any --prefix describes itself.
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vym_velk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vym_velk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vym_velk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
