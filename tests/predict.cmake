# The prediction of opens: plugin-inspect against plugin-host over the open scenarios.
pluginloader_add_test(PredictOpenTest PredictOpenTest.cpp support/JsonValue.cpp)
target_compile_definitions(PredictOpenTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(PredictOpenTest plugin-host plugin-inspect FixturePlugins)
