pst_add_test(test_frame SOURCES test_frame.cpp LIBS pst_host)
add_dependencies(test_frame pstfilter pstfilter_cli)
