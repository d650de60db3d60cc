# Unit tests of libvorn (tracing and the event log); included by tests/CMakeLists.txt.
find_package(Threads REQUIRED)
add_executable(VornTest ${CMAKE_CURRENT_LIST_DIR}/VornTest.cpp)
target_link_libraries(VornTest PRIVATE vorn GTest::gtest_main Threads::Threads pluginloader_warnings)
gtest_discover_tests(VornTest DISCOVERY_TIMEOUT 60)
