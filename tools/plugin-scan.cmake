# plugin-scan, the guard's scan process: beside the library under LIBDIR/pluginloader, so that
# 32-bit and 64-bit builds install side by side and a relocated prefix finds it.
add_executable(plugin-scan ${CMAKE_CURRENT_SOURCE_DIR}/plugin-scan.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/ScanReaper.cpp)
# Linked to the loader without using it, so that the plugins see the loader's symbols in the
# global scope as they do in a host; the runtimes first, as in plugin-host, since the scan
# opens every file a cold load opens and each open looks its libraries up from the first.
target_link_libraries(plugin-scan PRIVATE -Wl,--no-as-needed ${PLUGINLOADER_RUNTIMES_FIRST}
                      PluginLoader -Wl,--as-needed ${CMAKE_DL_LIBS} pluginloader_warnings)
set_target_properties(plugin-scan PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/pluginloader
    INSTALL_RPATH "$ORIGIN/..")
install(TARGETS plugin-scan
    RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/pluginloader COMPONENT runtime)
