pst_add_test(test_listing SOURCES test_listing.cpp LIBS pst_listing pst_host)
