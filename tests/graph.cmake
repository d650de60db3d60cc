# Tests of the tokenizer, the graph node and the plugin graph; included by tests/CMakeLists.txt.
pluginloader_add_test(TokenizerTest TokenizerTest.cpp)
pluginloader_add_test(PluginGraphNodeTest PluginGraphNodeTest.cpp)
pluginloader_add_test(PluginGraphTest PluginGraphTest.cpp)
# The fast sort against the straightforward one kept in support/ReferenceSort.cpp.
pluginloader_add_test(PluginGraphDifferentialTest PluginGraphDifferentialTest.cpp
                      support/ReferenceSort.cpp)
# Runs the built plugin-sort on files in a temporary directory.
pluginloader_add_test(PluginSortTest PluginSortTest.cpp)
target_compile_definitions(PluginSortTest PRIVATE PLUGIN_SORT_BINARY="$<TARGET_FILE:plugin-sort>")
add_dependencies(PluginSortTest plugin-sort)
# The explanation the tools give of a failed sort, over graphs built in process.
pluginloader_add_test(PluginGraphExplainTest PluginGraphExplainTest.cpp)
target_link_libraries(PluginGraphExplainTest PRIVATE pluginloader_tools)
# plugin-sort's own sort against the graph's, in process and as the built tool.
pluginloader_add_test(PluginSortDifferentialTest PluginSortDifferentialTest.cpp)
target_link_libraries(PluginSortDifferentialTest PRIVATE pluginloader_sort)
target_compile_definitions(PluginSortDifferentialTest PRIVATE
                           PLUGIN_SORT_BINARY="$<TARGET_FILE:plugin-sort>")
add_dependencies(PluginSortDifferentialTest plugin-sort)
