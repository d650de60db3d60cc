# pluginloader_add_plugin: one plugin library, built the way the loader opens it. Part of the
# installed CMake package (find_package(PluginLoader) provides it) and used in this tree.
#
#   pluginloader_add_plugin(<target> SOURCES <source>...
#                           [OUTPUT_NAME <name>] [PLUGIN_DIR <dir>] [OUTPUT_DIRECTORY <path>]
#                           [INSTALL] [COMPONENT <component>] [KEEP_RUNTIME_HOOKS])
#
# makes <target> a MODULE library linked to PluginLoader::PluginLoader, with hidden visibility
# (inline functions included) and no SONAME, named lib<name>.so whatever the platform's
# defaults (<name> is OUTPUT_NAME, by default <target>). It is built into OUTPUT_DIRECTORY, or
# with PLUGIN_DIR into ${PROJECT_BINARY_DIR}/plugins/<dir>, so that the search path
# ${PROJECT_BINARY_DIR}/plugins finds it, or else where CMake puts libraries. INSTALL (needs
# PLUGIN_DIR) installs it into ${PLUGINLOADER_PLUGIN_INSTALL_DIR}/<dir>, in COMPONENT if given.
# KEEP_RUNTIME_HOOKS defines PLUGINLOADER_KEEP_RUNTIME_HOOKS, for a plugin built with -pg or
# -fgnu-tm: PLUGINLOADER_PLUGIN then leaves the C runtime's weak references to the dynamic
# linker, which looks each of them up at every open.
include_guard(GLOBAL)

# Relative to the install prefix, or absolute. The default, lib, is where a load without a
# search path looks: /usr/lib/<dir> for the prefix /usr.
set(PLUGINLOADER_PLUGIN_INSTALL_DIR lib CACHE STRING
    "Where pluginloader_add_plugin(... INSTALL) installs plugin directories")

function(pluginloader_add_plugin target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "INSTALL;KEEP_RUNTIME_HOOKS"
                          "OUTPUT_NAME;PLUGIN_DIR;OUTPUT_DIRECTORY;COMPONENT" "SOURCES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "pluginloader_add_plugin(${target}): unknown arguments "
                            "${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_SOURCES)
        message(FATAL_ERROR "pluginloader_add_plugin(${target}): SOURCES is missing")
    endif()
    if(arg_INSTALL AND NOT arg_PLUGIN_DIR)
        message(FATAL_ERROR "pluginloader_add_plugin(${target}): INSTALL needs PLUGIN_DIR")
    endif()
    if(NOT arg_OUTPUT_NAME)
        set(arg_OUTPUT_NAME ${target})
    endif()

    add_library(${target} MODULE ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE PluginLoader::PluginLoader)
    set_target_properties(${target} PROPERTIES
        PREFIX "lib"
        SUFFIX ".so"
        OUTPUT_NAME ${arg_OUTPUT_NAME}
        NO_SONAME ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(arg_KEEP_RUNTIME_HOOKS)
        target_compile_definitions(${target} PRIVATE PLUGINLOADER_KEEP_RUNTIME_HOOKS)
    endif()
    if(arg_OUTPUT_DIRECTORY)
        set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                              ${arg_OUTPUT_DIRECTORY})
    elseif(arg_PLUGIN_DIR)
        set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY
                              ${PROJECT_BINARY_DIR}/plugins/${arg_PLUGIN_DIR})
    endif()
    if(arg_INSTALL)
        set(component)
        if(arg_COMPONENT)
            set(component COMPONENT ${arg_COMPONENT})
        endif()
        install(TARGETS ${target}
                LIBRARY DESTINATION ${PLUGINLOADER_PLUGIN_INSTALL_DIR}/${arg_PLUGIN_DIR}
                ${component})
    endif()
endfunction()
