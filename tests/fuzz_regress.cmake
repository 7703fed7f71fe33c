# Every fuzz finding, kept as a fixture, run through its fuzz target's entry
# (compiled here under another name) in the normal test suite.
set(PST_FUZZ_REGRESS_SOURCES test_fuzz_regress.cpp ${CMAKE_SOURCE_DIR}/fuzz/lsan_gsf.cpp)
foreach(target fuzz_listing fuzz_restore fuzz_ndb fuzz_ltp fuzz_extract fuzz_extract_msgout fuzz_compound
               fuzz_rtf_decompress fuzz_rtf_body fuzz_mime fuzz_headers fuzz_convert fuzz_recurrence fuzz_time_zone
               fuzz_recover)
  set(src ${CMAKE_SOURCE_DIR}/fuzz/${target}.cpp)
  if(EXISTS ${src})
    list(APPEND PST_FUZZ_REGRESS_SOURCES ${src})
    set_source_files_properties(${src} PROPERTIES
      COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=Run_${target}")
  endif()
endforeach()
pst_add_test(test_fuzz_regress SOURCES ${PST_FUZZ_REGRESS_SOURCES} LIBS pst_frame pst_host pst_mime_rtf pst_host_pimout)
target_include_directories(test_fuzz_regress PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
