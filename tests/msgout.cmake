# The message-file writer through the loaded library, into the recording
# storage service, on stores from the store builder.
if(TARGET pst_storebuild)
  pst_add_test(test_msgout SOURCES test_msgout.cpp LIBS pst_host pst_storebuild pst_ltp)
  add_dependencies(test_msgout pstfilter)
endif()
# Every sample extracted whole and judged by independent readers.
pst_add_test(test_extract_samples SOURCES test_extract_samples.cpp LIBS pst_host)
add_dependencies(test_extract_samples pstfilter pstfilter_cli)
# The written files read by Apache POI, msgreader and msgconvert.
if(TARGET pst_storebuild)
  pst_add_test(test_msgout_readers SOURCES test_msgout_readers.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_msgout_readers pstfilter pstfilter_cli)
endif()
# The RTF given to a message without one, against the compressor's first version.
pst_add_test(test_msgout_rtf SOURCES test_msgout_rtf.cpp LIBS pst_msgout pst_mime_rtf pst_host)
