# The Python module's tests: pytest on the interpreter the module was built
# for (Debian's /usr/bin/python3), one ctest entry per test file so that they
# run side by side.  run_pytest.py skips (77) when pytest or the module is
# missing, or when pytest collects nothing (its exit 5).
if(TARGET pstfilter_python)
  file(GLOB PST_PYTHON_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/python/test_*.py)
  foreach(test ${PST_PYTHON_TESTS})
    get_filename_component(name ${test} NAME_WE)
    add_test(NAME python.${name}
      COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/python/run_pytest.py ${test})
    set_tests_properties(python.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
      ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/python;PST_BUILD_DIR=${CMAKE_BINARY_DIR};PST_SOURCE_DIR=${CMAKE_SOURCE_DIR};PST_SAMPLES_DIR=${PST_SAMPLES_DIR};PST_INSTALL_LIBDIR=${CMAKE_INSTALL_LIBDIR}")
  endforeach()
endif()
