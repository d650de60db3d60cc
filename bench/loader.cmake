# The load benchmark: loadPlugins and plugin-host against a bare readdir + dlopen loop.
add_library(BenchPlugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/BenchPlugin.cpp)
target_link_libraries(BenchPlugin PRIVATE PluginLoader ${CMAKE_DL_LIBS})
set_target_properties(BenchPlugin PROPERTIES PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The same plugin whose copies form a tree: copy k provides fk and requires f(k/2).
add_library(BenchTreePlugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/BenchPlugin.cpp)
target_compile_definitions(BenchTreePlugin PRIVATE BENCH_TREE)
target_link_libraries(BenchTreePlugin PRIVATE PluginLoader ${CMAKE_DL_LIBS})
set_target_properties(BenchTreePlugin PROPERTIES PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

add_executable(LoadBench ${CMAKE_CURRENT_SOURCE_DIR}/LoadBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoadBenchSupport.cpp)
# Linked as plugin-host is, the runtimes first, so that the dynamic linker does the same work
# for the bare loop as for plugin-host, and the difference is the loader's own.
include(${PROJECT_SOURCE_DIR}/cmake/RuntimesFirst.cmake)
target_link_libraries(LoadBench PRIVATE ${PLUGINLOADER_RUNTIMES_FIRST} PluginLoader
    ${CMAKE_DL_LIBS})
target_compile_definitions(LoadBench PRIVATE PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    BENCH_TREE_PLUGIN="$<TARGET_FILE:BenchTreePlugin>")
add_dependencies(LoadBench BenchPlugin BenchTreePlugin plugin-host)
