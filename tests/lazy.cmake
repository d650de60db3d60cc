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
# The generator of lazy loads against full ones over generated directories: labelled
# "generator", which the CI runs in its x86_64 and i386 Release stages only (scripts/test.sh).
add_executable(LazyGeneratorTest LazyGeneratorTest.cpp)
target_link_libraries(LazyGeneratorTest PRIVATE TestSupport GTest::gtest_main pluginloader_warnings)
target_include_directories(LazyGeneratorTest PRIVATE ${PROJECT_SOURCE_DIR}/bench)
target_compile_definitions(LazyGeneratorTest PRIVATE PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(LazyGeneratorTest plugin-host FixturePlugins)
gtest_discover_tests(LazyGeneratorTest DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS generator
               ENVIRONMENT "FIXTURE_PLUGIN_DIR=${CMAKE_CURRENT_BINARY_DIR}/plugins")
# Lazy loads against full ones where the scan's order decides, read in the order of names.
pluginloader_add_fault_test(LazyOrderTest LazyOrderTest.cpp)
