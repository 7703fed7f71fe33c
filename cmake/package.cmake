# CPack: one Debian package with the libraries, tools, headers and man pages
# (scripts/package).  Runtime dependencies come from dpkg-shlibdeps, and
# libssl3 (loaded at run time) from CPACK_DEBIAN_PACKAGE_DEPENDS.
set(CPACK_PACKAGE_NAME pstfilter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pstfilter maintainers <pstfilter@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file filter for Outlook PST/OST stores, with its host stand-in")
set(CPACK_PACKAGE_DESCRIPTION
  "libpstfilter.so lists every message of a personal-folder store (PST or OST, ANSI or
Unicode, either block encoding) as an archive item for a host engine, through its C
entry points.  The package also holds libkestut.so, the host utility library the
filter calls, the pstfilter command-line host, the pststore store writer, the
headers, and pkg-config and CMake package files.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pstfilter loads libcrypto when it first takes a digest (host/export/
# digests.cpp), so dpkg-shlibdeps cannot see it; it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")
# The package's own libraries, for dpkg-shlibdeps to resolve the tools' needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# (libkestut.so keeps no SONAME: the filter names it libkestut.so, as the host
# stand-in provides it, so CPack warns that it is left out of the shlibs file.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
