# The prediction of opens: plugin-inspect against plugin-host over the open scenarios.
pluginloader_add_test(PredictOpenTest PredictOpenTest.cpp support/JsonValue.cpp)
target_compile_definitions(PredictOpenTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>"
    PLUGINLOADER_LIBRARY_PATH="$<TARGET_FILE:PluginLoader>"
    VORN_LIBRARY_PATH="$<TARGET_FILE:vorn>")
add_dependencies(PredictOpenTest plugin-host plugin-inspect FixturePlugins)

# The prediction against the real dynamic linker over a fixed list of the machine's shared
# libraries, in four parts run side by side; each disagreement is printed. A file a later
# package update renamed is listed as absent; at least 300 of the 549 must be there.
foreach(part 0 1 2 3)
    add_test(NAME PredictOpen.DifferentialAgainstTheDynamicLinker.${part}
             COMMAND open-compare --shard ${part}/4 --at-least 75
                     --list ${CMAKE_CURRENT_SOURCE_DIR}/data/differential-libraries.txt)
    set_tests_properties(PredictOpen.DifferentialAgainstTheDynamicLinker.${part}
                         PROPERTIES TIMEOUT 600)
endforeach()

# The model's counted work on crafted libraries, set against the real dynamic linker.
pluginloader_add_test(LinkerModelWorkTest LinkerModelWorkTest.cpp)
target_link_libraries(LinkerModelWorkTest PRIVATE ${CMAKE_DL_LIBS})

# Predictions against real opens over generated plugin directories: labelled "generator", which
# the CI runs in its x86_64 and i386 Release stages only (scripts/test.sh).
add_executable(PredictGeneratorTest PredictGeneratorTest.cpp support/JsonValue.cpp)
target_link_libraries(PredictGeneratorTest PRIVATE TestSupport GTest::gtest_main
                      pluginloader_warnings)
target_compile_definitions(PredictGeneratorTest PRIVATE
    PLUGIN_HOST_PATH="$<TARGET_FILE:plugin-host>"
    PLUGIN_INSPECT_PATH="$<TARGET_FILE:plugin-inspect>")
add_dependencies(PredictGeneratorTest plugin-host plugin-inspect FixturePlugins)
gtest_discover_tests(PredictGeneratorTest DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS generator
               ENVIRONMENT "FIXTURE_PLUGIN_DIR=${CMAKE_CURRENT_BINARY_DIR}/plugins")
