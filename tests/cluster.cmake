# The cluster recipes of `pstfilter batch` on this machine: GNU parallel with
# the local sshlogin, and a one-node Slurm started and stopped by the test.
# Each skips (77) when its tools are missing.
if(TARGET pststore)
  foreach(engine parallel slurm)
    add_test(NAME cluster_${engine}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_cluster_${engine}.sh
              $<TARGET_FILE:pstfilter_cli> $<TARGET_FILE:pststore>)
    set_tests_properties(cluster_${engine} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
endif()
