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
