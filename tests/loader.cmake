# Loader tests: real plugin libraries loaded from temporary directories.
pluginloader_add_test(LoaderTest LoaderTest.cpp)
pluginloader_add_test(DirectoryScanTest DirectoryScanTest.cpp)
foreach(test LoaderTest DirectoryScanTest)
    target_link_libraries(${test} PRIVATE FixtureRecorder GTest::gmock ${CMAKE_DL_LIBS})
    add_dependencies(${test} FixturePlugins)
endforeach()
# The scan test replaces readdir_r to make directory reads fail.
set_target_properties(DirectoryScanTest PROPERTIES ENABLE_EXPORTS ON)
# Replaces operator new to fail on demand.
pluginloader_add_test(AllocationFailureTest AllocationFailureTest.cpp)
target_link_libraries(AllocationFailureTest PRIVATE FixtureRecorder GTest::gmock)
add_dependencies(AllocationFailureTest FixturePlugins)
