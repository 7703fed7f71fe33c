# The servers pstfilter upload is tested against (tests/servers: Dovecot in its
# TLS, separator, quota, ACL and SPECIAL-USE forms, Cyrus IMAP, a faulty proxy),
# each started by the test on free loopback ports and stopped by pid; skipped
# when none can run here.
add_test(NAME upload_servers
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_servers.py)
set_tests_properties(upload_servers PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
