# Outside graph/, the library reads and writes a graph through its operations and the helpers of
# graph/GraphNodes.h, never through the lists and flag that the public header leaves public for
# other programs. Run by ctest as
#   cmake -DSOURCES=dir -P CheckGraphMembers.cmake
# Fails naming each line of a source outside graph/ that names nodes_, output_ or sorted_ of an
# object.
cmake_minimum_required(VERSION 3.18)

set(problems "")
file(GLOB_RECURSE sources RELATIVE ${SOURCES} ${SOURCES}/*.h ${SOURCES}/*.cpp ${SOURCES}/*.inc)
foreach(source IN LISTS sources)
    if(source MATCHES "^graph/" OR NOT source MATCHES "/")
        continue() # the graph's own folder, and the public headers that declare the members
    endif()
    file(STRINGS ${SOURCES}/${source} lines REGEX "(\\.|->)(nodes_|output_|sorted_)([^A-Za-z0-9_]|$)")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        string(APPEND problems "  ${source}: ${line}\n")
    endforeach()
endforeach()

if(problems)
    message(NOTICE "Outside graph/, a source names a member of PluginGraph:\n${problems}")
    message(FATAL_ERROR "a source outside graph/ reaches into a PluginGraph")
endif()
