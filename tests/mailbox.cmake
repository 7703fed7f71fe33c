# Mail folder exports (extract --all --format mbox|maildir): the mboxrd and
# Maildir forms, and the exports read by a real IMAP server (Dovecot,
# started by the test; skipped when it is not installed).
pst_add_test(test_mailbox SOURCES test_mailbox.cpp LIBS pst_host)
if(TARGET pststore)
  add_test(NAME mailbox_dovecot
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_mailbox_dovecot.py
            $<TARGET_FILE:pstfilter_cli> $<TARGET_FILE:pststore> ${PST_SAMPLES_DIR})
  set_tests_properties(mailbox_dovecot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
