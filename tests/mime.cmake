# Messages as Internet messages: the message tree, the MIME writer, extract
# --format eml and convert, read back by Python's email parser.
if(TARGET pst_storebuild)
  pst_add_test(test_mime SOURCES test_mime.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_mime pstfilter pstfilter_cli)
endif()
