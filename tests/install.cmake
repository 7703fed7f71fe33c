# The installed tree: `cmake --install` into a temporary prefix, then a C
# program built against it with pkg-config and with find_package, the
# installed tools, the exported symbols and the man pages (test_install.sh).
if(NOT PST_FUZZ AND TARGET pststore)
  set(PST_INSTALL_TEST_CFLAGS "")
  if(PST_SANITIZE)
    # The instrumented library needs the sanitizer runtime in the program.
    set(PST_INSTALL_TEST_CFLAGS "-fsanitize=address,undefined")
  endif()
  add_test(NAME install
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_install.sh
      --build ${CMAKE_BINARY_DIR} --source ${CMAKE_SOURCE_DIR} --version ${PROJECT_VERSION}
      --libdir ${CMAKE_INSTALL_LIBDIR} --bindir ${CMAKE_INSTALL_BINDIR}
      --includedir ${CMAKE_INSTALL_INCLUDEDIR} --mandir ${CMAKE_INSTALL_MANDIR}
      --cc ${CMAKE_C_COMPILER} --cflags "${PST_INSTALL_TEST_CFLAGS}")
  set_tests_properties(install PROPERTIES TIMEOUT 300)
endif()
