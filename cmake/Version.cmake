# What follows from the project's version: the SONAME policy, the release date's timestamp and
# the header that gives the tools their --version.

# The SONAME number is the major version: libPluginLoader.so.${PROJECT_VERSION_MAJOR}. A change
# of the public headers that breaks existing binaries bumps the major version, hence the
# SONAME and the runtime package's name (libpluginloaderN); an addition bumps the minor version,
# which dependents then require through the shlibs file; a fix that leaves the headers alone
# bumps the patch version.
set(PLUGINLOADER_SOVERSION ${PROJECT_VERSION_MAJOR})

# The man pages and the package changelog carry the release date, not the build's date, so
# that builds of one version are identical whatever day they run.
execute_process(COMMAND date -u -d "${PLUGINLOADER_RELEASE_DATE}" +%s
                OUTPUT_VARIABLE PLUGINLOADER_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "PLUGINLOADER_RELEASE_DATE ${PLUGINLOADER_RELEASE_DATE} is no date")
endif()
execute_process(COMMAND date -u -R -d "@${PLUGINLOADER_RELEASE_EPOCH}"
                OUTPUT_VARIABLE PLUGINLOADER_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)

# Tools link pluginloader_version and print PLUGINLOADER_VERSION from <PluginLoaderVersion.h>.
configure_file(${CMAKE_CURRENT_LIST_DIR}/PluginLoaderVersion.h.in
               ${PROJECT_BINARY_DIR}/generated/PluginLoaderVersion.h @ONLY)
add_library(pluginloader_version INTERFACE)
target_include_directories(pluginloader_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# pluginloader_set_library_version(TARGET...): the file version and SONAME of a shared library.
function(pluginloader_set_library_version)
    set_target_properties(${ARGN} PROPERTIES VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PLUGINLOADER_SOVERSION})
endfunction()
