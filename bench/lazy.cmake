# Lazy loading against full loads of one group over generated plugin sets.
pluginloader_add_plugin(BenchNotedTemplate
    SOURCES ${PROJECT_SOURCE_DIR}/tests/plugins/NotedTemplate.cpp
    OUTPUT_NAME NotedTemplate OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_executable(LazyBench ${CMAKE_CURRENT_SOURCE_DIR}/LazyBench.cpp)
target_link_libraries(LazyBench PRIVATE PluginLoader)
add_dependencies(LazyBench BenchNotedTemplate)
target_include_directories(LazyBench PRIVATE ${PROJECT_SOURCE_DIR}/Orto/PluginLoader)
