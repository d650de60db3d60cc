# The plugin list parser and admission check.
pluginloader_add_test(JsonPluginFileParserTest JsonPluginFileParserTest.cpp)
# The matcher is private to the library: the test builds its source itself.
pluginloader_add_test(WildcardPatternTest WildcardPatternTest.cpp
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/admission/WildcardPattern.cpp)
pluginloader_add_test(PatternMatcherTest PatternMatcherTest.cpp
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/admission/PatternMatcher.cpp
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/admission/WildcardPattern.cpp)
# Whole loads against hostile lists and file names.
pluginloader_add_test(AdmissionLoadTest AdmissionLoadTest.cpp)
target_link_libraries(AdmissionLoadTest PRIVATE FixtureRecorder GTest::gmock ${CMAKE_DL_LIBS})
add_dependencies(AdmissionLoadTest FixturePlugins)
