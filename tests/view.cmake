# pstfilter view: the server's guards over HTTP, the page in headless Chromium
# (Selenium and chromedriver; that part skipped when they are absent), and every
# sample store walked through the server.  The screenshot of the README is made here.
if(TARGET pststore)
  add_test(NAME view
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_view.py
            $<TARGET_FILE:pstfilter_cli> $<TARGET_FILE:pststore> ${PST_SAMPLES_DIR}
            ${CMAKE_BINARY_DIR}/view-screenshot.png)
  set_tests_properties(view PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
pst_add_test(test_view SOURCES test_view.cpp LIBS pst_host)
