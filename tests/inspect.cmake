# plugin-inspect tests: its predictions against real loads by plugin-host, over fixture plugins.
pluginloader_add_test(PluginInspectTest PluginInspectTest.cpp support/JsonValue.cpp)
target_compile_definitions(PluginInspectTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>"
    EXAMPLES_DIR="${PROJECT_BINARY_DIR}/examples")
add_dependencies(PluginInspectTest plugin-host plugin-inspect FixturePlugins)
foreach(example Config Log Net Http Metrics Dashboard)
    if(TARGET example_${example})
        add_dependencies(PluginInspectTest example_${example})
    endif()
endforeach()
target_link_libraries(PluginInspectTest PRIVATE pluginloader_inspect)

pluginloader_add_test(PlainCauseTest PlainCauseTest.cpp)
target_compile_definitions(PlainCauseTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(PlainCauseTest plugin-host plugin-inspect FixturePlugins)

pluginloader_add_test(ToolOutputTest ToolOutputTest.cpp support/JsonValue.cpp)
target_compile_definitions(ToolOutputTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(ToolOutputTest plugin-host plugin-inspect FixturePlugins)

pluginloader_add_test(ToolStatusTest ToolStatusTest.cpp)
target_compile_definitions(ToolStatusTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(ToolStatusTest plugin-host plugin-inspect FixturePlugins)

pluginloader_add_test(CrossFileCauseTest CrossFileCauseTest.cpp)
target_compile_definitions(CrossFileCauseTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(CrossFileCauseTest plugin-host plugin-inspect FixturePlugins)
