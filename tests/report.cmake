# Load report tests: the recorder and its renderings in process, and plugin-host's report
# options over fixture plugins.
pluginloader_add_test(LoadReportTest LoadReportTest.cpp support/JsonValue.cpp)
target_link_libraries(LoadReportTest PRIVATE FixtureRecorder GTest::gmock)
add_dependencies(LoadReportTest FixturePlugins)

pluginloader_add_test(LoadReportDotTest LoadReportDotTest.cpp)
target_link_libraries(LoadReportDotTest PRIVATE GTest::gmock)

pluginloader_add_test(PluginHostReportTest PluginHostReportTest.cpp support/JsonValue.cpp)
target_compile_definitions(PluginHostReportTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(PluginHostReportTest plugin-host FixturePlugins)

pluginloader_add_test(ReportBytesTest ReportBytesTest.cpp support/JsonValue.cpp)
target_link_libraries(ReportBytesTest PRIVATE GTest::gmock)
target_compile_definitions(ReportBytesTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(ReportBytesTest plugin-host plugin-inspect FixturePlugins)
