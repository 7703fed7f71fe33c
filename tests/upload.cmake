# pstfilter upload: the IMAP client's names (a table), and the command
# against a Dovecot the test starts (skipped when it is not installed); the
# DAV sink through extract --all's run against a Radicale the test starts on
# a loopback port (skipped without one).
pst_add_test(test_imap_names SOURCES test_imap_names.cpp LIBS pst_host_imap)
if(TARGET pststore)
  add_test(NAME upload_imap
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_upload_imap.py
            $<TARGET_FILE:pstfilter_cli> $<TARGET_FILE:pststore> ${PST_SAMPLES_DIR})
  set_tests_properties(upload_imap PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  pst_add_test(test_dav_upload SOURCES test_dav_upload.cpp LIBS pst_host)
  add_dependencies(test_dav_upload pstfilter pstfilter_cli pststore)
endif()
# The servers pstfilter upload is tested against (tests/servers: Dovecot in its
# TLS, separator, quota, ACL and SPECIAL-USE forms, Cyrus IMAP, a faulty proxy),
# each started by the test on free loopback ports and stopped by pid; skipped
# when none can run here.
add_test(NAME upload_servers
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_servers.py)
set_tests_properties(upload_servers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
if(TARGET pststore)
  # pstfilter upload against those servers and its faults (skipped until the
  # command is built).
  add_test(NAME upload_faults
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_upload_faults.py
            $<TARGET_FILE:pstfilter_cli> $<TARGET_FILE:pststore>)
  set_tests_properties(upload_faults PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
# Every sample store uploaded, fetched back by mbsync and judged by mimecheck.
add_test(NAME upload_samples
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_upload_samples.py
          $<TARGET_FILE:pstfilter_cli> ${PST_SAMPLES_DIR})
set_tests_properties(upload_samples PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
