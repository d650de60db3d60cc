# Tests of the tokenizer, the graph node and the plugin graph; included by tests/CMakeLists.txt.
pluginloader_add_test(TokenizerTest TokenizerTest.cpp)
pluginloader_add_test(PluginGraphNodeTest PluginGraphNodeTest.cpp)
pluginloader_add_test(PluginGraphTest PluginGraphTest.cpp)
