# plugin-inspect against plugin-host over the same directory of 1,000 plugin libraries.
add_library(InspectBenchPlugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/InspectBenchPlugin.cpp)
target_link_libraries(InspectBenchPlugin PRIVATE PluginLoader)
set_target_properties(InspectBenchPlugin PROPERTIES PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

add_executable(InspectBench ${CMAKE_CURRENT_SOURCE_DIR}/InspectBench.cpp)
target_compile_definitions(InspectBench PRIVATE
    INSPECT_BENCH_PLUGIN="$<TARGET_FILE:InspectBenchPlugin>"
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(InspectBench InspectBenchPlugin plugin-host plugin-inspect)
