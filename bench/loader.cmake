# The load benchmark: loadPlugins against a bare readdir + dlopen loop.
add_library(BenchPlugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/BenchPlugin.cpp)
target_link_libraries(BenchPlugin PRIVATE PluginLoader ${CMAKE_DL_LIBS})
set_target_properties(BenchPlugin PROPERTIES PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

add_executable(LoadBench ${CMAKE_CURRENT_SOURCE_DIR}/LoadBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoadBenchSupport.cpp)
target_link_libraries(LoadBench PRIVATE PluginLoader ${CMAKE_DL_LIBS})
add_dependencies(LoadBench BenchPlugin)
