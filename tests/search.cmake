# The full-text index and `pstfilter index` / `search`, on built stores and the samples.
if(TARGET pst_storebuild)
  pst_add_test(test_search SOURCES test_search.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_search pstfilter pstfilter_cli)
endif()
