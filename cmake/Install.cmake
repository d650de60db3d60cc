# Installation: headers, both libraries, the tools, a CMake package and a pkg-config file, each
# in the component of the Debian package that ships it (cmake/Packaging.cmake):
#   runtime      the shared libraries (and LIBDIR/pluginloader/ helpers)  libpluginloaderN
#   development  headers, unversioned links, CMake and pkg-config files  libpluginloader-dev
#   tools        the commands in bin/ and their man pages                 pluginloader-tools
# `cmake --install build --prefix P` installs every component.
include(CMakePackageConfigHelpers)

set(PLUGINLOADER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PluginLoader)

pluginloader_set_library_version(PluginLoader vorn)

# The installed tree finds its own libraries wherever the prefix is.
set_target_properties(PluginLoader PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS PluginLoader vorn
    EXPORT PluginLoaderTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/Exception.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/Export.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/LoadObserver.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginLoader.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginGraph.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginGraphNode.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/PluginRegistration.h
    ${PROJECT_SOURCE_DIR}/Orto/PluginLoader/LoadReport.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Orto/PluginLoader
    COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/tokenizer/Tokenizer.h ${PROJECT_SOURCE_DIR}/tokenizer/Export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tokenizer
    COMPONENT development)
# Vorn/Impl.h holds the tracing library's seams for its tests and is not installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vorn/include/Vorn
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development
    PATTERN "Impl.h" EXCLUDE)

install(EXPORT PluginLoaderTargets
    NAMESPACE PluginLoader::
    DESTINATION ${PLUGINLOADER_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/PluginLoaderConfig.cmake.in
    ${PROJECT_BINARY_DIR}/PluginLoaderConfig.cmake
    INSTALL_DESTINATION ${PLUGINLOADER_CMAKE_DIR})
# A new minor version only adds to the interface; a new major version is another SONAME.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/PluginLoaderConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/PluginLoaderConfig.cmake
    ${PROJECT_BINARY_DIR}/PluginLoaderConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/PluginLoaderPlugin.cmake
    DESTINATION ${PLUGINLOADER_CMAKE_DIR}
    COMPONENT development)

# Relocatable: the prefix is found from where the file is installed, except in the packages,
# whose prefix is /usr for good.
if(PLUGINLOADER_PACKAGE)
    set(PLUGINLOADER_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
    file(RELATIVE_PATH pcToPrefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" pcToPrefix "${pcToPrefix}")
    set(PLUGINLOADER_PC_PREFIX "\${pcfiledir}/${pcToPrefix}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/PluginLoader.pc.in
    ${PROJECT_BINARY_DIR}/PluginLoader.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/PluginLoader.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
