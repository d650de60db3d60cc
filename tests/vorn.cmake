# Unit tests of libvorn (tracing and the event log); included by tests/CMakeLists.txt.
find_package(Threads REQUIRED)
add_executable(VornTest ${CMAKE_CURRENT_LIST_DIR}/VornTest.cpp)
target_link_libraries(VornTest PRIVATE vorn GTest::gtest_main Threads::Threads pluginloader_warnings)
gtest_discover_tests(VornTest DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)

# Output that names, texts and exceptions try to break, through the real loader and tools:
# fixture plugins from one source, the test that loads them and runs the tools over them.
set(hostileSource ${CMAKE_CURRENT_LIST_DIR}/plugins/HostilePlugin.cpp)
function(hostile_plugin stem mode)
    add_library(hostile_${stem} MODULE ${hostileSource})
    target_compile_definitions(hostile_${stem} PRIVATE HOSTILE_MODE=${mode})
    target_link_libraries(hostile_${stem} PRIVATE PluginLoader pluginloader_warnings)
    set_target_properties(hostile_${stem} PROPERTIES PREFIX "lib" OUTPUT_NAME Hostile${stem}
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/hostile)
    add_dependencies(HostileInputTest hostile_${stem})
endfunction()

pluginloader_add_test(HostileInputTest ${CMAKE_CURRENT_LIST_DIR}/HostileInputTest.cpp)
target_compile_definitions(HostileInputTest PRIVATE
    HOSTILE_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/hostile"
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_SORT_BINARY="$<TARGET_FILE:plugin-sort>")
add_dependencies(HostileInputTest plugin-host plugin-sort FixturePlugins)
hostile_plugin(ForgedNames 1)
hostile_plugin(NullWhat 2)
hostile_plugin(NullWhatPluginException 3)
