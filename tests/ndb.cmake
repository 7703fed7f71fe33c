# Node database: hand-made byte fixtures, stores from the store builder and
# the real sample stores.  Added once the node database library is built.
get_target_property(PST_NDB_TYPE pst_ndb TYPE)
if(PST_NDB_TYPE STREQUAL "STATIC_LIBRARY")
  pst_add_test(test_ndb SOURCES test_ndb.cpp LIBS pst_ndb pst_host)
  pst_add_test(test_ndb_samples SOURCES test_ndb_samples.cpp LIBS pst_ndb pst_host)
  if(TARGET pst_storebuild)
    pst_add_test(test_ndb_built SOURCES test_ndb_built.cpp LIBS pst_ndb pst_host pst_storebuild)
    pst_add_test(test_ndb_recover SOURCES test_ndb_recover.cpp LIBS pst_ndb pst_host pst_storebuild)
  endif()
endif()
