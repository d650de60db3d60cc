# plugin-sort: orders a plugin set read from a text file; included by tools/CMakeLists.txt.
add_executable(plugin-sort ${CMAKE_CURRENT_LIST_DIR}/plugin-sort.cpp)
target_link_libraries(plugin-sort PRIVATE PluginLoader vorn pluginloader_warnings)
set_target_properties(plugin-sort PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS plugin-sort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
