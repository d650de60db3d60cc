# plugin-host and plugin-inspect reach the file system and the environment through the library's
# seam and its environment reader, so that faults can be injected and secure execution holds for
# them as for the library. Run by ctest as
#   cmake -DOBJECTS=list-file -P CheckToolDoors.cmake
# OBJECTS names, one a line, the objects of the two tools. Fails naming each object and symbol
# that calls one of the functions below directly.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/UndefinedSymbols.cmake)

set(doors stat lstat fstatat readlink readlinkat access faccessat getenv secure_getenv setenv
          unsetenv putenv)
list(JOIN doors "|" alternatives)
set(doorSymbol "^(__)?(${alternatives})(64)?(_time64)?$|^__(x|lx|fx)stat(64)?$")

set(problems "")
file(STRINGS ${OBJECTS} objects)
if(NOT objects)
    message(FATAL_ERROR "${OBJECTS} names no object")
endif()
foreach(object IN LISTS objects)
    undefined_symbols(${object} symbols)
    foreach(symbol IN LISTS symbols)
        if(symbol MATCHES "${doorSymbol}")
            get_filename_component(name ${object} NAME)
            string(APPEND problems "  ${name} calls ${symbol}\n")
        endif()
    endforeach()
endforeach()

if(problems)
    message(NOTICE "plugin-host and plugin-inspect go through the library's seam:\n${problems}")
    message(FATAL_ERROR "a tool calls the system past the seam")
endif()
