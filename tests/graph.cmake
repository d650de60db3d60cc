# Tests of the tokenizer, the graph node and the plugin graph; included by tests/CMakeLists.txt.
pluginloader_add_test(TokenizerTest TokenizerTest.cpp)
pluginloader_add_test(PluginGraphNodeTest PluginGraphNodeTest.cpp)
pluginloader_add_test(PluginGraphTest PluginGraphTest.cpp)
# The fast sort against the straightforward one kept in support/ReferenceSort.cpp.
pluginloader_add_test(PluginGraphDifferentialTest PluginGraphDifferentialTest.cpp
                      support/ReferenceSort.cpp)
