# Fault tables: bad inputs through real loads; included by tests/CMakeLists.txt.

# A shared object of the other word size, when the compiler can build one.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(otherWordSizeFlag -m32)
    set(otherWordSizeClass ELFCLASS32)
else()
    set(otherWordSizeFlag -m64)
    set(otherWordSizeClass ELFCLASS64)
endif()
set(otherWordSizeSource ${CMAKE_CURRENT_BINARY_DIR}/OtherWordSize.cpp)
set(otherWordSizeLibrary ${CMAKE_CURRENT_BINARY_DIR}/plugins/libOtherWordSize.so)
file(WRITE ${otherWordSizeSource} "int otherWordSize = 1;\n")
execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${otherWordSizeFlag} -shared -fPIC ${otherWordSizeSource}
            -o ${CMAKE_CURRENT_BINARY_DIR}/OtherWordSizeProbe.so
    RESULT_VARIABLE otherWordSizeResult OUTPUT_QUIET ERROR_QUIET)
if(otherWordSizeResult EQUAL 0)
    add_custom_command(OUTPUT ${otherWordSizeLibrary}
        COMMAND ${CMAKE_CXX_COMPILER} ${otherWordSizeFlag} -shared -fPIC ${otherWordSizeSource}
                -o ${otherWordSizeLibrary}
        DEPENDS ${otherWordSizeSource}
        COMMENT "Building a ${otherWordSizeClass} shared object")
    add_custom_target(OtherWordSizeLibrary DEPENDS ${otherWordSizeLibrary})
else()
    message(STATUS "No ${otherWordSizeFlag} shared object: its fault case will be skipped")
    set(otherWordSizeClass "")
endif()

pluginloader_add_fault_test(FaultTableTest FaultTableTest.cpp)
target_link_libraries(FaultTableTest PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(FaultTableTest PRIVATE
    OTHER_WORD_SIZE_CLASS="${otherWordSizeClass}")
if(TARGET OtherWordSizeLibrary)
    add_dependencies(FaultTableTest OtherWordSizeLibrary)
endif()
