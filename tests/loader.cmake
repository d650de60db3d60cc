# Loader tests: real plugin libraries loaded from temporary directories.
pluginloader_add_test(LoaderTest LoaderTest.cpp)
target_link_libraries(LoaderTest PRIVATE FixtureRecorder GTest::gmock ${CMAKE_DL_LIBS})
add_dependencies(LoaderTest FixturePlugins)
# The scan test makes directory reads, stat and dlopen fail through the system seam.
pluginloader_add_fault_test(DirectoryScanTest DirectoryScanTest.cpp)
target_link_libraries(DirectoryScanTest PRIVATE ${CMAKE_DL_LIBS})
# Replaces operator new to fail on demand.
pluginloader_add_test(AllocationFailureTest AllocationFailureTest.cpp)
target_link_libraries(AllocationFailureTest PRIVATE FixtureRecorder GTest::gmock)
add_dependencies(AllocationFailureTest FixturePlugins)
# The load observer, and loads that plugins turn against themselves.
foreach(test LoadObserverTest HostileLoadTest)
    pluginloader_add_test(${test} ${test}.cpp)
    target_link_libraries(${test} PRIVATE FixtureRecorder GTest::gmock ${CMAKE_DL_LIBS})
    add_dependencies(${test} FixturePlugins)
endforeach()
# The cold-start prefetch, its probe answered through the system seam.
pluginloader_add_fault_test(ColdStartPrefetchTest ColdStartPrefetchTest.cpp)
# The version script's nodes, read from a library of each shape of name linked with it.
pluginloader_add_test(VersionScriptTest VersionScriptTest.cpp)
target_compile_definitions(VersionScriptTest PRIVATE
    VERSION_NODES_PATH="$<TARGET_FILE:VersionNodes>")
target_link_libraries(VersionScriptTest PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(VersionScriptTest VersionNodes)
