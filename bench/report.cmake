# What recording a load costs: loadPlugins with and without a LoadRecorder against a bare
# dlopen loop, over the load benchmark's plugin.
add_executable(ReportBench ${CMAKE_CURRENT_SOURCE_DIR}/ReportBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoadBenchSupport.cpp)
target_link_libraries(ReportBench PRIVATE PluginLoader ${CMAKE_DL_LIBS})
add_dependencies(ReportBench BenchPlugin)
