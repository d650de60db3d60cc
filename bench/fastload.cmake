# Plugins without global lookups and the cold-start prefetch: plugin-host against a bare loop,
# plain-built against hidden-hook plugins, cold against warm page cache.
add_library(BenchPluginHidden MODULE ${CMAKE_CURRENT_SOURCE_DIR}/BenchPlugin.cpp)
target_compile_definitions(BenchPluginHidden PRIVATE BENCH_HIDE_RUNTIME_HOOKS)
target_link_libraries(BenchPluginHidden PRIVATE PluginLoader ${CMAKE_DL_LIBS})
set_target_properties(BenchPluginHidden PROPERTIES PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# Drops files from the page cache without privileges.
add_executable(evict ${CMAKE_CURRENT_SOURCE_DIR}/Evict.cpp)

add_executable(FastLoadBench ${CMAKE_CURRENT_SOURCE_DIR}/FastLoadBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoadBenchSupport.cpp)
target_link_libraries(FastLoadBench PRIVATE PluginLoader ${CMAKE_DL_LIBS})
target_compile_definitions(FastLoadBench PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    EVICT_PATH="$<TARGET_FILE:evict>"
    BENCH_PLAIN_PLUGIN="$<TARGET_FILE:BenchPlugin>"
    BENCH_HIDDEN_PLUGIN="$<TARGET_FILE:BenchPluginHidden>"
    PLUGINLOADER_LIBRARY="$<TARGET_FILE:PluginLoader>"
    BENCH_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}/fastload-work")
add_dependencies(FastLoadBench BenchPlugin BenchPluginHidden evict plugin-host)
