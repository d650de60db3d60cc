# The plugin list parser and admission check.
pluginloader_add_test(JsonPluginFileParserTest JsonPluginFileParserTest.cpp)
# The matcher is private to the library: the test builds its source itself.
pluginloader_add_test(WildcardPatternTest WildcardPatternTest.cpp
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/WildcardPattern.cpp)
pluginloader_add_test(PatternMatcherTest PatternMatcherTest.cpp
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PatternMatcher.cpp
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/WildcardPattern.cpp)
