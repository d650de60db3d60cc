# Installation: headers, both libraries, the tools, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(PLUGINLOADER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PluginLoader)

# The installed tree finds its own libraries wherever the prefix is.
set_target_properties(PluginLoader PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(plugin-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS PluginLoader vorn
    EXPORT PluginLoaderTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS plugin-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/Exception.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/Export.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/LoadObserver.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginLoader.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginGraph.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginGraphNode.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginRegistration.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/LoadReport.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Orto/PluginLoader)
install(FILES ${PROJECT_SOURCE_DIR}/tokenizer/Tokenizer.h ${PROJECT_SOURCE_DIR}/tokenizer/Export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tokenizer)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vorn/include/Vorn
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT PluginLoaderTargets
    NAMESPACE PluginLoader::
    DESTINATION ${PLUGINLOADER_CMAKE_DIR})
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/PluginLoaderConfig.cmake.in
    ${PROJECT_BINARY_DIR}/PluginLoaderConfig.cmake
    INSTALL_DESTINATION ${PLUGINLOADER_CMAKE_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/PluginLoaderConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/PluginLoaderConfig.cmake
    ${PROJECT_BINARY_DIR}/PluginLoaderConfigVersion.cmake
    DESTINATION ${PLUGINLOADER_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/PluginLoader.pc.in
    ${PROJECT_BINARY_DIR}/PluginLoader.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/PluginLoader.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
