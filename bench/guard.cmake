# The guard benchmark: guarded loads, cache warm and cold, against unguarded ones.
add_executable(GuardBench ${CMAKE_CURRENT_SOURCE_DIR}/GuardBench.cpp)
target_link_libraries(GuardBench PRIVATE PluginLoader)
add_dependencies(GuardBench BenchPlugin plugin-scan)
