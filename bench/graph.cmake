# Graph benchmarks: the in-process sort, plugin set generation and a child-process timer.
add_executable(GraphSortBench ${CMAKE_CURRENT_LIST_DIR}/GraphSortBench.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/ReferenceSort.cpp)
target_include_directories(GraphSortBench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(GraphSortBench PRIVATE PluginLoader benchmark::benchmark
                      pluginloader_warnings)

add_executable(generate-plugins ${CMAKE_CURRENT_LIST_DIR}/GeneratePlugins.cpp)
target_link_libraries(generate-plugins PRIVATE pluginloader_warnings)

add_executable(run-timed ${CMAKE_CURRENT_LIST_DIR}/RunTimed.cpp)
target_link_libraries(run-timed PRIVATE pluginloader_warnings)

# What explaining a failed sort adds to it, in process.
add_executable(ExplainBench ${CMAKE_CURRENT_LIST_DIR}/ExplainBench.cpp)
target_link_libraries(ExplainBench PRIVATE pluginloader_tools PluginLoader benchmark::benchmark
                      pluginloader_warnings)
