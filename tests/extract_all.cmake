# `pstfilter extract --all`: the tree, manifest and summary on built stores
# and on the shared samples; its pieces; sessions on several threads.
if(TARGET pst_storebuild)
  pst_add_test(test_cli_extract_all SOURCES test_cli_extract_all.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_cli_extract_all pstfilter pstfilter_cli)
endif()

# A filter library that hands on to the real one, but crashes on the keys
# or stalls as the environment asks (faulty_filter.c): worker deaths and
# stop signals during a long step.
add_library(pstfilter_faulty MODULE faulty_filter.c)
target_include_directories(pstfilter_faulty PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(pstfilter_faulty PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(pstfilter_faulty PROPERTIES C_VISIBILITY_PRESET hidden
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
if(TARGET test_cli_extract_all)
  add_dependencies(test_cli_extract_all pstfilter_faulty)
endif()
