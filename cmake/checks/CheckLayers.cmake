# The library's folders include only folders below them, run by ctest as
#   cmake -DSOURCES=dir -DLAYERS=a:b:... -P CheckLayers.cmake
# LAYERS lists the subsystem folders of SOURCES from the bottom up; a source in a folder may
# include private headers ("folder/Name.h") of its own folder and of those before it, and a
# public header at the top of SOURCES includes none. Fails naming each include that breaks it.
cmake_minimum_required(VERSION 3.18)

string(REPLACE ":" ";" layers "${LAYERS}")
set(problems "")
file(GLOB_RECURSE sources RELATIVE ${SOURCES} ${SOURCES}/*.h ${SOURCES}/*.cpp ${SOURCES}/*.inc)
foreach(source IN LISTS sources)
    if(source MATCHES "^([^/]+)/")
        set(folder ${CMAKE_MATCH_1})
        list(FIND layers ${folder} rank)
        if(rank LESS 0)
            string(APPEND problems "  ${source}: the folder ${folder} is not in the layers\n")
            continue()
        endif()
    else()
        set(folder "")
        set(rank -1)
    endif()
    file(STRINGS ${SOURCES}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+/")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"]*\"([^/\"]+)/.*$" "\\1" included "${line}")
        list(FIND layers ${included} includedRank)
        if(includedRank LESS 0)
            continue() # not a folder of the library
        endif()
        if(includedRank GREATER rank)
            string(STRIP "${line}" line)
            if(folder)
                string(APPEND problems "  ${source}: ${line} (${included} is above ${folder})\n")
            else()
                string(APPEND problems "  ${source}: ${line} (a public header)\n")
            endif()
        endif()
    endforeach()
endforeach()

if(problems)
    message(NOTICE "A folder of the library includes only folders below it (${LAYERS}):\n"
                   "${problems}")
    message(FATAL_ERROR "an include breaks the library's layers")
endif()
