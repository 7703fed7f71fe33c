# Tables and properties: heaps, property and table contexts, the named-property
# map, over hand-made stores, stores from the store builder, and against
# pff-tools on the sample stores.  Added once the node database library it
# runs on is built.
get_target_property(PST_LTP_NDB_TYPE pst_ndb TYPE)
get_target_property(PST_LTP_TYPE pst_ltp TYPE)
if(PST_LTP_NDB_TYPE STREQUAL "STATIC_LIBRARY" AND PST_LTP_TYPE STREQUAL "STATIC_LIBRARY")
  pst_add_test(test_ltp SOURCES test_ltp.cpp LIBS pst_ltp pst_host)
  pst_add_test(test_ltp_samples SOURCES test_ltp_samples.cpp LIBS pst_ltp pst_host)
  if(TARGET pst_storebuild)
    pst_add_test(test_ltp_built SOURCES test_ltp_built.cpp LIBS pst_ltp pst_host pst_storebuild)
  endif()
endif()
