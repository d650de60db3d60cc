# plugin-sort on one very long line (64 MB and 256 MB), as whole processes.
add_executable(LongLineBench ${CMAKE_CURRENT_LIST_DIR}/LongLineBench.cpp)
target_compile_definitions(LongLineBench PRIVATE
                           PLUGIN_SORT_BINARY="$<TARGET_FILE:plugin-sort>")
target_link_libraries(LongLineBench PRIVATE pluginloader_warnings)
add_dependencies(LongLineBench plugin-sort)
