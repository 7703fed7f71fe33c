# `pstfilter extract --all`: the tree, manifest and summary on built stores
# and on the shared samples; its pieces; sessions on several threads.
if(TARGET pst_storebuild)
  pst_add_test(test_cli_extract_all SOURCES test_cli_extract_all.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_cli_extract_all pstfilter pstfilter_cli)
endif()
