# PLUGINLOADER_RUNTIMES_FIRST: the C and C++ runtimes as link items to name before a program's
# own libraries. Each open of a plugin looks the names of the libraries it needs up among those
# loaded, from the first, and every plugin and library needs the runtimes: loaded first, they are
# found first. libc is named by its file, since -lc, a linker script, would place it last.
separate_arguments(_pluginloader_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_pluginloader_flags} -print-file-name=libc.so.6
                OUTPUT_VARIABLE _pluginloader_libc OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _pluginloader_result ERROR_QUIET)
if(_pluginloader_result EQUAL 0 AND IS_ABSOLUTE "${_pluginloader_libc}"
   AND EXISTS "${_pluginloader_libc}")
    set(PLUGINLOADER_RUNTIMES_FIRST "${_pluginloader_libc}" gcc_s stdc++)
else()
    set(PLUGINLOADER_RUNTIMES_FIRST "")
endif()

# PLUGINLOADER_BEFORE_VORN: for a program that links libvorn itself, the dynamic linker and
# libm, to name between the loader's library and libvorn. A program that needs libvorn
# directly would load it before libm and the dynamic linker, which every plugin's libraries
# look up several times each, and every open would pass it on each lookup; so they come in
# the order a program that links the loader's library alone gets. Each is named by its file
# (-lm is a linker script) and kept, though the program calls nothing of it.
set(PLUGINLOADER_BEFORE_VORN "")
if(PLUGINLOADER_RUNTIMES_FIRST)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(_pluginloader_names ld-linux-x86-64.so.2 libm.so.6)
    else()
        set(_pluginloader_names ld-linux.so.2 libm.so.6)
    endif()
    foreach(_pluginloader_name ${_pluginloader_names})
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_pluginloader_flags}
                                -print-file-name=${_pluginloader_name}
                        OUTPUT_VARIABLE _pluginloader_file OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE _pluginloader_result ERROR_QUIET)
        if(NOT _pluginloader_result EQUAL 0 OR NOT IS_ABSOLUTE "${_pluginloader_file}"
           OR NOT EXISTS "${_pluginloader_file}")
            set(PLUGINLOADER_BEFORE_VORN "")
            break()
        endif()
        list(APPEND PLUGINLOADER_BEFORE_VORN "${_pluginloader_file}")
    endforeach()
    if(PLUGINLOADER_BEFORE_VORN)
        set(PLUGINLOADER_BEFORE_VORN "-Wl,--push-state,--no-as-needed" ${PLUGINLOADER_BEFORE_VORN}
                                     "-Wl,--pop-state")
    endif()
endif()
