# The plugin list parser and admission check.
pluginloader_add_test(JsonPluginFileParserTest JsonPluginFileParserTest.cpp)
