# Calendar and contact converters: unit cases, then the end-to-end check
# (built stores and samples judged by icalendar, vobject, mimecheck and a
# Radicale started on loopback; exit 77 skips where readers are missing).
if(TARGET pst_host_pimout)
  pst_add_test(test_pim SOURCES test_pim.cpp LIBS pst_host_pimout)
  set(pim_check_flags)
  if(PST_SANITIZE)
    set(pim_check_flags --no-oracles)
  endif()
  add_test(NAME pim_export_check
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pim/check_pim_export.py
                   --build ${CMAKE_BINARY_DIR} --samples ${PST_SAMPLES_DIR}
                   --mimecheck ${CMAKE_SOURCE_DIR}/../shared/tools/mimecheck
                   ${pim_check_flags})
  set_tests_properties(pim_export_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
  # Items that are no mail as mail folder messages and .eml; convert of their .msg files.
  add_test(NAME nonmail_messages
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/pim/check_nonmail_messages.py
                   --build ${CMAKE_BINARY_DIR} --samples ${PST_SAMPLES_DIR})
  set_tests_properties(nonmail_messages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
