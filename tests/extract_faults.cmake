# Extraction under failing allocations, creates, writes and a full disk, in
# process (the static filter library, whose heap has the failure hook).
if(TARGET pst_storebuild)
  pst_add_test(test_extract_faults SOURCES test_extract_faults.cpp LIBS pst_frame pst_host pst_storebuild)
  target_include_directories(test_extract_faults PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
endif()
