# Lazy loading: in process, and plugin-host's lazy loads against its full ones.
pluginloader_add_test(LazyLoadTest LazyLoadTest.cpp)
target_include_directories(LazyLoadTest PRIVATE ${PROJECT_SOURCE_DIR}/bench)
target_link_libraries(LazyLoadTest PRIVATE FixtureRecorder GTest::gmock)
target_compile_definitions(LazyLoadTest PRIVATE PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
                           PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>"
                           EXAMPLE_PLUGIN_DIR="$<TARGET_FILE_DIR:example_Config>")
add_dependencies(LazyLoadTest plugin-host plugin-inspect plugin-scan FixturePlugins example_Config example_Log example_Net
                 example_Http example_Metrics example_Dashboard)
# What loads ask of the system with the mode off and on, through the fault seam.
pluginloader_add_fault_test(LazyLoadCallsTest LazyLoadCallsTest.cpp)
