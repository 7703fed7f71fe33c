# pstfilter upload --dav: the DAV sink through extract --all's run against a
# Radicale the test starts on a loopback port (skipped without one).
if(TARGET pststore)
  pst_add_test(test_dav_upload SOURCES test_dav_upload.cpp LIBS pst_host)
  add_dependencies(test_dav_upload pstfilter pstfilter_cli pststore)
endif()
