# Checks of build products, run by ctest as `cmake -DCHECK=... -P CheckBuild.cmake`:
#   CHECK=version  TOOL=path NAME=name VERSION=v  `TOOL --version` prints "NAME v" and exits 0
#   CHECK=man      PAGE=path VERSION=v            the page renders without a groff warning
#                                                 and names the version in its footer
#   CHECK=plugin   FILE=path                      a plugin library: lib*.so, no SONAME, no
#                                                 dynamic symbol of its own (hidden visibility)
#   CHECK=soname   FILE=path SONAME=name          a shared library's SONAME
#   CHECK=runtime-hooks HIDDEN=paths KEPT=paths   `readelf -rW` shows none of the C runtime's
#                                                 three weak references in the HIDDEN plugins,
#                                                 all three in the KEPT ones (comma-separated)
#   CHECK=version-script FILE=path                no pattern of a linker version script holds
#                                                 a negated character class ([!...] or [^...]),
#                                                 which hides more names than it says
cmake_minimum_required(VERSION 3.18)

function(fail)
    string(JOIN "" message ${ARGN})
    message(FATAL_ERROR "${message}")
endfunction()

if(CHECK STREQUAL "version")
    execute_process(COMMAND ${TOOL} --version OUTPUT_VARIABLE out ERROR_VARIABLE err
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT out STREQUAL "${NAME} ${VERSION}\n" OR err)
        fail("${TOOL} --version: status ${status}, output '${out}', errors '${err}'")
    endif()
elseif(CHECK STREQUAL "man")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8
                            man --warnings -l ${PAGE}
                    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR err)
        fail("man ${PAGE}: status ${status}: ${err}")
    endif()
    if(NOT out MATCHES "libPluginLoader ${VERSION}")
        fail("man ${PAGE} does not name the version ${VERSION}:\n${out}")
    endif()
    if(out MATCHES "@[A-Z_]+@")
        fail("man ${PAGE} has an unreplaced ${CMAKE_MATCH_0}")
    endif()
elseif(CHECK STREQUAL "plugin")
    get_filename_component(name ${FILE} NAME)
    if(NOT name MATCHES "^lib.+\\.so$")
        fail("${FILE}: a plugin file is named lib<name>.so")
    endif()
    execute_process(COMMAND readelf -d ${FILE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR dynamic MATCHES "\\(SONAME\\)")
        fail("${FILE}: status ${status}, a plugin has no SONAME:\n${dynamic}")
    endif()
    # Instances of the standard library's templates keep the default visibility that
    # libstdc++ declares for its namespace; anything else is the plugin's own.
    execute_process(COMMAND nm -D --defined-only --format=just-symbols ${FILE}
                    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
    string(REPLACE "\n" ";" symbols "${symbols}")
    list(FILTER symbols EXCLUDE REGEX "^_Z(T[ISV]|Z|GV)?N?K?(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx)|^$")
    # Nor are the type information of unnamed types (void()) and section bounds (coverage).
    list(FILTER symbols EXCLUDE REGEX "^_ZT[IS][FPKR]|^__(start|stop)_")
    if(NOT status EQUAL 0 OR symbols)
        fail("${FILE}: status ${status}, a plugin exports its own symbols: ${symbols}")
    endif()
elseif(CHECK STREQUAL "soname")
    execute_process(COMMAND readelf -d ${FILE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[${SONAME}\\]")
        fail("${FILE}: status ${status}, the SONAME is not ${SONAME}:\n${dynamic}")
    endif()
elseif(CHECK STREQUAL "version-script")
    file(STRINGS ${FILE} negated REGEX "\\[[!^]")
    if(negated)
        list(JOIN negated "\n  " negated)
        fail("${FILE}: a negated character class:\n  ${negated}")
    endif()
elseif(CHECK STREQUAL "runtime-hooks")
    set(hooks __gmon_start__ _ITM_registerTMCloneTable _ITM_deregisterTMCloneTable)
    string(REPLACE "," ";" HIDDEN "${HIDDEN}")
    string(REPLACE "," ";" KEPT "${KEPT}")
    if(NOT HIDDEN OR NOT KEPT)
        fail("runtime-hooks: no plugin to check (HIDDEN '${HIDDEN}', KEPT '${KEPT}')")
    endif()
    foreach(file ${HIDDEN} ${KEPT})
        execute_process(COMMAND readelf -rW ${file} OUTPUT_VARIABLE relocations
                        RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            fail("readelf -rW ${file}: status ${status}")
        endif()
        foreach(hook ${hooks})
            string(FIND "${relocations}" " ${hook}" at)
            if(file IN_LIST HIDDEN AND NOT at EQUAL -1)
                fail("${file}: a dynamic relocation against ${hook}:\n${relocations}")
            elseif(file IN_LIST KEPT AND at EQUAL -1)
                fail("${file}: built to keep ${hook}, but no relocation names it")
            endif()
        endforeach()
    endforeach()
else()
    fail("unknown CHECK '${CHECK}'")
endif()
