# Tests of what the build produces beside the code: the libraries' SONAMEs, every tool's
# --version, the man pages and the plugins that pluginloader_add_plugin makes.
set(check ${CMAKE_CURRENT_LIST_DIR}/checks/CheckBuild.cmake)

foreach(library PluginLoader vorn)
    add_test(NAME build.soname.${library}
             COMMAND ${CMAKE_COMMAND} -DCHECK=soname -DFILE=$<TARGET_FILE:${library}>
                     -DSONAME=lib${library}.so.${PLUGINLOADER_SOVERSION} -P ${check})
endforeach()

foreach(tool plugin-host plugin-sort plugin-inspect)
    if(TARGET ${tool})
        add_test(NAME build.version.${tool}
                 COMMAND ${CMAKE_COMMAND} -DCHECK=version -DTOOL=$<TARGET_FILE:${tool}>
                         -DNAME=${tool} -DVERSION=${PROJECT_VERSION} -P ${check})
    endif()
endforeach()

foreach(page IN LISTS PLUGINLOADER_MAN_PAGES)
    get_filename_component(name ${page} NAME_WE)
    add_test(NAME build.man.${name}
             COMMAND ${CMAKE_COMMAND} -DCHECK=man -DPAGE=${page} -DVERSION=${PROJECT_VERSION}
                     -P ${check})
endforeach()

foreach(plugin example_Config fixture_Alpha)
    if(TARGET ${plugin})
        add_test(NAME build.plugin.${plugin}
                 COMMAND ${CMAKE_COMMAND} -DCHECK=plugin -DFILE=$<TARGET_FILE:${plugin}>
                         -P ${check})
    endif()
endforeach()
