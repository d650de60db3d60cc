# plugin-host tests: the real binary run over fixture plugin directories.
pluginloader_add_test(PluginHostTest PluginHostTest.cpp)
target_compile_definitions(PluginHostTest PRIVATE PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(PluginHostTest plugin-host FixturePlugins)

pluginloader_add_test(PluginHostEndingTest PluginHostEndingTest.cpp support/JsonValue.cpp)
target_compile_definitions(PluginHostEndingTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(PluginHostEndingTest plugin-host FixturePlugins)

pluginloader_add_test(PluginHostTerminalTest PluginHostTerminalTest.cpp)
target_compile_definitions(PluginHostTerminalTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(PluginHostTerminalTest plugin-host FixturePlugins)

pluginloader_add_test(PluginHostIgnoredTest PluginHostIgnoredTest.cpp support/JsonValue.cpp)
target_compile_definitions(PluginHostIgnoredTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(PluginHostIgnoredTest plugin-host FixturePlugins)
