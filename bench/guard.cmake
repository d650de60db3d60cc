# The guard benchmark: guarded loads, cache warm and cold, against unguarded ones.
add_executable(GuardBench ${CMAKE_CURRENT_SOURCE_DIR}/GuardBench.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LoadBenchSupport.cpp)
target_link_libraries(GuardBench PRIVATE PluginLoader PluginLoaderInternal ${CMAKE_DL_LIBS})
add_dependencies(GuardBench BenchPlugin plugin-scan)
