# The message-file writer through the loaded library, into the recording
# storage service, on stores from the store builder.
if(TARGET pst_storebuild)
  pst_add_test(test_msgout SOURCES test_msgout.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_msgout pstfilter)
endif()
