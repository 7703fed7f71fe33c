# The store walk on node B-trees laid out in memory, and open / read / close
# through the loaded library.
pst_add_test(test_walk SOURCES test_walk.cpp LIBS pst_walk pst_host)
pst_add_test(test_open_read SOURCES test_open_read.cpp LIBS pst_host)
add_dependencies(test_open_read pstfilter)
