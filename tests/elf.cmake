# ELF reader tests: real fixture plugins, stripped and debug-only copies, and damaged copies
# made by the test; included by tests/CMakeLists.txt.
set(elfFixtureDir ${CMAKE_CURRENT_BINARY_DIR}/elf)
file(MAKE_DIRECTORY ${elfFixtureDir})
set(elfFixtures)
if(CMAKE_STRIP)
    add_custom_command(OUTPUT ${elfFixtureDir}/libMetadataStripped.so
        COMMAND ${CMAKE_STRIP} -o ${elfFixtureDir}/libMetadataStripped.so
                $<TARGET_FILE:fixture_Metadata>
        DEPENDS fixture_Metadata
        COMMENT "Stripping the metadata fixture")
    list(APPEND elfFixtures ${elfFixtureDir}/libMetadataStripped.so)
endif()
if(CMAKE_OBJCOPY)
    add_custom_command(OUTPUT ${elfFixtureDir}/libMetadata.debug
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:fixture_Metadata>
                ${elfFixtureDir}/libMetadata.debug
        DEPENDS fixture_Metadata
        COMMENT "Keeping only the debug symbols of the metadata fixture")
    list(APPEND elfFixtures ${elfFixtureDir}/libMetadata.debug)
endif()
# The metadata fixture for the other word size, when the compiler can build one (faults.cmake
# probed it): its undefined loader symbols are fine for a library that is only read.
if(otherWordSizeClass)
    set(otherMetadata ${elfFixtureDir}/libMetadataOtherWordSize.so)
    add_custom_command(OUTPUT ${otherMetadata}
        COMMAND ${CMAKE_CXX_COMPILER} ${otherWordSizeFlag} -std=c++17 -shared -fPIC
                -I${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/plugins/MetadataPlugin.cpp
                ${CMAKE_CURRENT_SOURCE_DIR}/plugins/MetadataPluginMore.cpp -o ${otherMetadata}
        DEPENDS plugins/MetadataPlugin.cpp plugins/MetadataPluginMore.cpp
                ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginRegistration.h
        COMMENT "Building the metadata fixture for the other word size")
    list(APPEND elfFixtures ${otherMetadata})
endif()
add_custom_target(ElfFixtures DEPENDS ${elfFixtures})

pluginloader_add_test(ElfReaderTest ElfReaderTest.cpp)
target_link_libraries(ElfReaderTest PRIVATE FixtureRecorder GTest::gmock)
target_compile_definitions(ElfReaderTest PRIVATE
    ELF_FIXTURE_DIR="${elfFixtureDir}"
    HAVE_STRIP=$<BOOL:${CMAKE_STRIP}>
    HAVE_OBJCOPY=$<BOOL:${CMAKE_OBJCOPY}>
    HAVE_OTHER_WORD_SIZE=$<BOOL:${otherWordSizeClass}>)
add_dependencies(ElfReaderTest FixturePlugins ElfFixtures)

# The ELF reader when the system fails it, through the fault-injecting seam.
pluginloader_add_fault_test(ElfReaderFaultTest ElfReaderFaultTest.cpp)

pluginloader_add_test(ElfScreenTest ElfScreenTest.cpp)
add_dependencies(ElfScreenTest FixturePlugins)
target_link_libraries(ElfScreenTest PRIVATE ${CMAKE_DL_LIBS})
