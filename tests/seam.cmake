# Tests that make the loader's system calls fail: included by tests/CMakeLists.txt.
# The library with a fault-injecting system seam (support/SystemFaults.h), under the same
# SONAME in a directory of its own, so that fixture plugins bind to it too.
pluginloader_library(PluginLoaderWithFaults SEAM ${CMAKE_CURRENT_SOURCE_DIR}/support/SystemFaults.cpp)
set_target_properties(PluginLoaderWithFaults PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/with-faults)
add_library(TestSupportWithFaults STATIC support/TestSupport.cpp support/ToolRun.cpp)
target_include_directories(TestSupportWithFaults PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(TestSupportWithFaults PUBLIC PluginLoaderWithFaults PluginLoaderInternal vorn
                      GTest::gtest)

# A test of `name` linked to the fault-injecting library instead of the real one.
function(pluginloader_add_fault_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE TestSupportWithFaults GTest::gtest_main GTest::gmock
                          FixtureRecorder pluginloader_warnings)
    add_dependencies(${name} FixturePlugins)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES ENVIRONMENT "FIXTURE_PLUGIN_DIR=${CMAKE_CURRENT_BINARY_DIR}/plugins")
endfunction()
