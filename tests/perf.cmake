# The listing's fast output paths against the plain ones they stand for.
pst_add_test(test_output_paths SOURCES test_output_paths.cpp LIBS pst_host)
