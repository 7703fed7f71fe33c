# The include order of the filter's layers (layer_includes.sh).
add_test(NAME layer_includes COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/layer_includes.sh ${CMAKE_SOURCE_DIR}/src)
