# The library's exported symbols against the checked-in list, run by ctest as
#   cmake -DLIBRARY=path -DLIST=file [-DUPDATE=ON] -P CheckExportedSymbols.cmake
# Compares `nm -D --defined-only --with-symbol-versions LIBRARY` (each symbol's name and
# version, sorted; addresses and types, which differ between compilers, left out) with LIST and fails, printing each symbol added (+) or
# missing (-), when they differ. With UPDATE, writes LIST from the library instead.
cmake_minimum_required(VERSION 3.18)

execute_process(COMMAND nm -D --defined-only --with-symbol-versions ${LIBRARY}
                OUTPUT_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm -D ${LIBRARY} failed with status ${status}")
endif()
string(REPLACE "\n" ";" lines "${output}")
set(exported "")
foreach(line IN LISTS lines)
    # The version definitions themselves are absolute symbols of type A.
    if(line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND exported "${CMAKE_MATCH_2}")
    endif()
endforeach()
list(SORT exported)

get_filename_component(name ${LIBRARY} NAME)
string(REGEX REPLACE "\\.so\\..*$" ".so" name "${name}")
if(UPDATE)
    list(JOIN exported "\n" body)
    file(WRITE ${LIST}
         "# The symbols that ${name} exports: nm -D --defined-only --with-symbol-versions,\n"
         "# name and version. Checked by the ctest build.exported-symbols; written by\n"
         "# `cmake --build BUILD --target update-exported-symbols`. A change to the\n"
         "# PLUGINLOADER_0 lines is a change of the library's ABI.\n"
         "${body}\n")
    list(LENGTH exported count)
    message(STATUS "${LIST}: ${count} symbols")
    return()
endif()

if(NOT EXISTS ${LIST})
    message(FATAL_ERROR "${LIST} does not exist; write it with the target update-exported-symbols")
endif()
file(STRINGS ${LIST} expected REGEX "^[^#]")
set(added ${exported})
list(REMOVE_ITEM added ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${exported})
if(added OR missing)
    set(difference "")
    foreach(prefix IN ITEMS "+" "-")
        if(prefix STREQUAL "+")
            set(symbols ${added})
        else()
            set(symbols ${missing})
        endif()
        foreach(symbol IN LISTS symbols)
            string(REGEX REPLACE "@.*$" "" mangled "${symbol}")
            execute_process(COMMAND c++filt ${mangled} OUTPUT_VARIABLE readable
                            OUTPUT_STRIP_TRAILING_WHITESPACE)
            string(APPEND difference "${prefix} ${symbol}\n      ${readable}\n")
        endforeach()
    endforeach()
    message(NOTICE "${name} exports other symbols than ${LIST} lists "
                   "(+ exported, not listed; - listed, not exported):\n${difference}"
                   "An intended change of the exported interface: rewrite the list with "
                   "`cmake --build BUILD --target update-exported-symbols`, for each platform.")
    message(FATAL_ERROR "the exported symbols differ from the list")
endif()
