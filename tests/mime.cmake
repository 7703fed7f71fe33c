# Messages as Internet messages: the message tree, the MIME writer, extract
# --format eml and convert, read back by Python's email parser.
if(TARGET pst_storebuild)
  pst_add_test(test_mime SOURCES test_mime.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_mime pstfilter pstfilter_cli)
endif()
pst_add_test(test_mime_samples SOURCES test_mime_samples.cpp LIBS pst_host)
add_dependencies(test_mime_samples pstfilter pstfilter_cli)
pst_add_test(test_mime_boundaries SOURCES test_mime_boundaries.cpp LIBS pst_host)
pst_add_test(test_mime_writer SOURCES test_mime_writer.cpp LIBS pst_host)
# convert over .msg files made stream by stream.
if(TARGET pst_storebuild)
  pst_add_test(test_convert SOURCES test_convert.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_convert pstfilter pstfilter_cli pstpim)
endif()
