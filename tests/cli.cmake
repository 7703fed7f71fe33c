# The host side of `pstfilter list`: writers, text decoding, the session's
# kestut provider, and the tool run as a child process.
pst_add_test(test_cli SOURCES test_cli.cpp LIBS pst_host)
add_dependencies(test_cli pstfilter pstfilter_cli)
pst_add_test(test_cli_samples SOURCES test_cli_samples.cpp LIBS pst_host)
add_dependencies(test_cli_samples pstfilter pstfilter_cli)
if(TARGET pst_storebuild)
  pst_add_test(test_cli_built SOURCES test_cli_built.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_cli_built pstfilter pstfilter_cli)
endif()
if(TARGET pst_storebuild)
  pst_add_test(test_cli_hostile SOURCES test_cli_hostile.cpp LIBS pst_host pst_storebuild pst_version)
  add_dependencies(test_cli_hostile pstfilter pstfilter_cli)
endif()
