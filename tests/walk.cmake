# The store walk on node B-trees laid out in memory, and open / read / close
# through the loaded library.  Each is added once the layers it runs on are
# built (the node database library, the stream entry points).
get_target_property(PST_WALK_NDB_TYPE pst_ndb TYPE)
if(PST_WALK_NDB_TYPE STREQUAL "STATIC_LIBRARY")
  pst_add_test(test_walk SOURCES test_walk.cpp LIBS pst_walk pst_host)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/src/frame/stream_open.cpp)
  pst_add_test(test_open_read SOURCES test_open_read.cpp LIBS pst_host)
  add_dependencies(test_open_read pstfilter)
endif()
if(TARGET pst_storebuild AND EXISTS ${CMAKE_SOURCE_DIR}/tools/storebuild/writer.cpp
   AND EXISTS ${CMAKE_SOURCE_DIR}/src/frame/stream_open.cpp)
  pst_add_test(test_walk_built SOURCES test_walk_built.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_walk_built pstfilter)
endif()
