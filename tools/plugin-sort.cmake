# plugin-sort: orders a plugin set read from a text file; included by tools/CMakeLists.txt.
# Its sort is a library of its own, so that tests can set it against the graph's in process.
add_library(pluginloader_sort STATIC ${CMAKE_CURRENT_LIST_DIR}/CompactSort.cpp)
target_include_directories(pluginloader_sort PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(pluginloader_sort PRIVATE pluginloader_warnings)
add_executable(plugin-sort ${CMAKE_CURRENT_LIST_DIR}/plugin-sort.cpp)
target_link_libraries(plugin-sort PRIVATE pluginloader_sort vorn pluginloader_warnings)
set_target_properties(plugin-sort PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS plugin-sort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
