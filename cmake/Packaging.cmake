# The Debian packages, built by CPack from the install rules (scripts/package.sh runs it): one
# package per install component, for the architecture of the compiler (amd64, or i386 through
# cmake/i386.cmake). Configure with -DPLUGINLOADER_PACKAGE=ON to get them.
if(NOT PLUGINLOADER_PACKAGE)
    return()
endif()

set(PLUGINLOADER_MAINTAINER "libPluginLoader developers <pluginloader@example.org>"
    CACHE STRING "Maintainer of the Debian packages")

set(runtimePackage libpluginloader${PLUGINLOADER_SOVERSION})
set(packageOfComponent_runtime ${runtimePackage})
set(packageOfComponent_development libpluginloader-dev)
set(packageOfComponent_tools pluginloader-tools)

# Every package carries its copyright and changelog; gzip -n keeps them identical between
# builds and architectures, as co-installed Multi-Arch: same packages need.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/debian/changelog
            > ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
    VERBATIM)
add_custom_target(pluginloader_debian_changelog ALL
                  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component IN LISTS PLUGINLOADER_COMPONENTS)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
                  ${PROJECT_BINARY_DIR}/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${packageOfComponent_${component}}
            COMPONENT ${component})
endforeach()

execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
                OUTPUT_VARIABLE debianArch OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT debianArch)
    message(FATAL_ERROR "no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pluginloader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PLUGINLOADER_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PLUGINLOADER_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debianArch})
set(CPACK_DEBIAN_PACKAGE_SOURCE pluginloader)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PLUGINLOADER_MAINTAINER})
# dpkg-shlibdeps gives the dependencies on the C and C++ runtimes; the ones between our own
# packages are stated below, since dpkg-shlibdeps cannot know packages not yet installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# It must still find our libraries: the build tree's are the ones packed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# CPack 3.25 writes no Multi-Arch field, so it rides on the Priority line, which is written as
# given and followed by a line break.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtimePackage})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The ldconfig trigger instead of CPack's ldconfig calls, which CPack writes unless the package
# brings maintainer scripts of its own.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_PRIORITY "optional\nMulti-Arch: same")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "plugin loader for C++ hosts: shared libraries
libPluginLoader finds a host's plugin libraries in a plugin directory, admits
them (hidden files, a change-time limit, the package's JSON plugin list),
opens them, sorts the plugins by the features they provide and require, and
initialises them in that order.

This package contains libPluginLoader and its support library libvorn
(tracing and the event log).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpluginloader-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_PRIORITY "optional\nMulti-Arch: same")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${runtimePackage} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "plugin loader for C++ hosts: development files
libPluginLoader finds a host's plugin libraries in a plugin directory, admits
them, opens them, sorts the plugins by the features they provide and require,
and initialises them in that order.

This package contains the headers, the pkg-config file and the CMake package:
find_package(PluginLoader), with the pluginloader_add_plugin() helper for
plugin authors.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pluginloader-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_PRIORITY "optional\nMulti-Arch: foreign")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${runtimePackage} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "plugin loader for C++ hosts: command-line tools
libPluginLoader finds a host's plugin libraries in a plugin directory, admits
them, opens them, sorts the plugins by the features they provide and require,
and initialises them in that order.

This package contains plugin-host, which loads a plugin directory as a host
would and reports on it, plugin-sort, which orders a plugin set given as text,
their manual pages and pluginloader(7), the loader's concepts and environment.")

include(CPack)
