# CPack: the Debian package pstfilter with the libraries, tools, headers and
# man pages, and beside it python3-pstfilter with the Python module
# (scripts/package).  Runtime dependencies come from dpkg-shlibdeps, and
# libssl3 (loaded at run time) is named by hand.
#
# The module is a package of its own, as Debian ships Python modules
# (python3-*): the library and the tools install without Python, and only
# the module's package is tied to the interpreter's version, which its
# compiled half is built for (cpython-3XY).
set(CPACK_PACKAGE_NAME pstfilter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "pstfilter maintainers <pstfilter@localhost>")
# Each package's description starts with its own summary line (with no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY set, CPack puts none of its own before).
set(CPACK_DEBIAN_MAIN_DESCRIPTION "file filter for Outlook PST/OST stores, with its host stand-in
libpstfilter.so lists every message of a personal-folder store (PST or OST, ANSI or
Unicode, either block encoding) as an archive item for a host engine, through its C
entry points.  The package also holds libkestut.so, the host utility library the
filter calls, the pstfilter command-line host, the pststore store writer, the
headers, and pkg-config and CMake package files.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pstfilter loads libcrypto when it first takes a digest (host/app/export/
# digests.cpp), so dpkg-shlibdeps cannot see it; it is named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0.0)")
# The package's own libraries, for dpkg-shlibdeps to resolve the tools' needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# (libkestut.so keeps no SONAME: the filter names it libkestut.so, as the host
# stand-in provides it, so CPack warns that it is left out of the shlibs file.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME pstfilter)
set(CPACK_COMPONENTS_ALL main)
if(TARGET pstfilter_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-pstfilter)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "Python module for Outlook PST/OST stores, over the pstfilter library
The pstfilter module opens personal-folder stores from Python: their messages
as items with the listing's fields, any item as a .msg or .eml file, and
whole-store exports with a manifest, through the pstfilter filter library.")
  math(EXPR PST_PYTHON_NEXT_MINOR "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "pstfilter (= ${PROJECT_VERSION}), python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${PST_PYTHON_NEXT_MINOR})")
endif()
include(CPack)
