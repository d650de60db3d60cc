# The model of the dynamic linker on crafted libraries against the dynamic linker: dlopen,
# plugin-inspect and plugin-host --report, with their peaks.
add_executable(ModelShapeBench ${CMAKE_CURRENT_SOURCE_DIR}/ModelShapeBench.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/CraftedLibrary.cpp)
target_include_directories(ModelShapeBench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ModelShapeBench PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(ModelShapeBench PRIVATE
    INSPECT_BENCH_PLUGIN="$<TARGET_FILE:InspectBenchPlugin>"
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(ModelShapeBench InspectBenchPlugin plugin-host plugin-inspect)
