# The format table: its rows, and the command line's options read from it.
pst_add_test(test_formats SOURCES test_formats.cpp LIBS pst_host)
add_dependencies(test_formats pstfilter pstfilter_cli)
