# `pstfilter batch`: stores of every kind in child processes, the report,
# shards and their merge, timeout, interrupt and --resume, the samples.
if(TARGET pst_storebuild)
  pst_add_test(test_cli_batch SOURCES test_cli_batch.cpp LIBS pst_host pst_storebuild)
  add_dependencies(test_cli_batch pstfilter pstfilter_cli)
endif()
