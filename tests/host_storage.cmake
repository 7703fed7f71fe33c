# The host's storage services: the compound-file service on libgsf, the
# recording service, the memory stream and the storage copy; and
# `pstfilter extract`.
pst_add_test(test_host_storage SOURCES test_host_storage.cpp LIBS pst_host)
if(TARGET pst_storebuild)
  pst_add_test(test_cli_extract SOURCES test_cli_extract.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_cli_extract pstfilter pstfilter_cli)
endif()
# The own compound-file writer, read back by olefile and libgsf.
pst_add_test(test_cfb_writer SOURCES test_cfb_writer.cpp LIBS pst_host PkgConfig::GSF)
