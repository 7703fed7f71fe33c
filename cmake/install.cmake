# What `cmake --install` puts under the prefix: the filter library (with its
# SONAME and symlinks), the host's libkestut, the public headers, the two
# tools, pkg-config and CMake package files.  Layer archives, tests, benches
# and fuzz targets stay in the build tree.
include(CMakePackageConfigHelpers)

install(TARGETS pstfilter kestut EXPORT pstfilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS pstfilter_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET pststore)
  install(TARGETS pststore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES include/pstfilter.h include/kestut.h ${CMAKE_BINARY_DIR}/include/pstfilter_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config: paths relative to the .pc file, so any --prefix works.
file(RELATIVE_PATH PST_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PST_PC_TO_PREFIX "${PST_PC_TO_PREFIX}")
configure_file(packaging/pstfilter.pc.in ${CMAKE_BINARY_DIR}/pstfilter.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pstfilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(pstfilter): imported targets pstfilter::pstfilter and pstfilter::kestut.
set(PST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pstfilter)
install(EXPORT pstfilterTargets NAMESPACE pstfilter:: DESTINATION ${PST_CMAKE_DIR})
configure_package_config_file(packaging/pstfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/pstfilterConfig.cmake INSTALL_DESTINATION ${PST_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pstfilterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/pstfilterConfig.cmake ${CMAKE_BINARY_DIR}/pstfilterConfigVersion.cmake
  DESTINATION ${PST_CMAKE_DIR})
