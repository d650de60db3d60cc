# Guarded loading: guardLibraries, its cache and loads through real fixtures and the real
# scanner; plugin-host for the tests that need processes of their own.
pluginloader_add_test(GuardTest GuardTest.cpp)
target_link_libraries(GuardTest PRIVATE FixtureRecorder)
target_compile_definitions(GuardTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_SCAN_PATH="$<TARGET_FILE:plugin-scan>")
add_dependencies(GuardTest plugin-host plugin-scan FixturePlugins)

# The states of a file and of a scan process, one transition at a time.
pluginloader_add_test(GuardStatesTest GuardStatesTest.cpp)

# The guard when the system fails it, through the fault-injecting seam.
pluginloader_add_fault_test(GuardFaultTest GuardFaultTest.cpp)
target_compile_definitions(GuardFaultTest PRIVATE PLUGIN_SCAN_PATH="$<TARGET_FILE:plugin-scan>")
add_dependencies(GuardFaultTest plugin-scan)

# Saving the caches under a file-size limit (a real plugin-host) and through the fault-injecting
# seam.
pluginloader_add_fault_test(CacheSaveTest CacheSaveTest.cpp)
target_compile_definitions(CacheSaveTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_SCAN_PATH="$<TARGET_FILE:plugin-scan>")
add_dependencies(CacheSaveTest plugin-host plugin-scan)

# The verdict cache: trust, concurrent saves, pruning and forgetting.
pluginloader_add_test(GuardCacheTest GuardCacheTest.cpp)
target_compile_definitions(GuardCacheTest PRIVATE PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(GuardCacheTest plugin-host plugin-scan FixturePlugins)

# A scan program that misbehaves on demand, for the tests of the exchange's bounds.
add_executable(FakeScanner support/FakeScanner.cpp)
target_link_libraries(FakeScanner PRIVATE pluginloader_warnings)
target_compile_definitions(GuardTest PRIVATE FAKE_SCANNER_PATH="$<TARGET_FILE:FakeScanner>")
add_dependencies(GuardTest FakeScanner)
target_compile_definitions(GuardFaultTest PRIVATE FAKE_SCANNER_PATH="$<TARGET_FILE:FakeScanner>")
add_dependencies(GuardFaultTest FakeScanner FixturePlugins)

# Secure execution: the seam's flag, and a set-user-ID copy of plugin-host run as nobody.
pluginloader_add_fault_test(SecureExecutionTest SecureExecutionTest.cpp)
target_compile_definitions(SecureExecutionTest PRIVATE PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>")
add_dependencies(SecureExecutionTest plugin-host plugin-scan)

# The scan process as the reaper of what the files it opens start.
pluginloader_add_test(GuardReaperTest GuardReaperTest.cpp)
target_link_libraries(GuardReaperTest PRIVATE FixtureRecorder)
add_dependencies(GuardReaperTest plugin-scan FixturePlugins)
