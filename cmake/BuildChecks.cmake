# Tests of what the build produces beside the code: the libraries' SONAMEs, every tool's
# --version, the man pages and the plugins that pluginloader_add_plugin makes.
set(check ${CMAKE_CURRENT_LIST_DIR}/checks/CheckBuild.cmake)

foreach(library PluginLoader vorn)
    add_test(NAME build.soname.${library}
             COMMAND ${CMAKE_COMMAND} -DCHECK=soname -DFILE=$<TARGET_FILE:${library}>
                     -DSONAME=lib${library}.so.${PLUGINLOADER_SOVERSION} -P ${check})
endforeach()

foreach(tool plugin-host plugin-sort plugin-inspect plugin-scan)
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

# Every plugin of the examples and fixtures built with PLUGINLOADER_PLUGIN (or the hooks' own
# macro) leaves the C runtime's weak references no dynamic relocation, unless it is built with
# KEEP_RUNTIME_HOOKS.
set(hidden_hooks)
set(kept_hooks)
foreach(dir ${PROJECT_SOURCE_DIR}/examples ${PROJECT_SOURCE_DIR}/tests/plugins)
    get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
        get_target_property(type ${target} TYPE)
        if(NOT type STREQUAL "MODULE_LIBRARY")
            continue()
        endif()
        get_target_property(sources ${target} SOURCES)
        get_target_property(source_dir ${target} SOURCE_DIR)
        set(uses_macro FALSE)
        foreach(source ${sources})
            get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
            file(STRINGS ${source} uses REGEX "^PLUGINLOADER_(PLUGIN|HIDE_RUNTIME_HOOKS)\\(")
            if(uses)
                set(uses_macro TRUE)
            endif()
        endforeach()
        get_target_property(definitions ${target} COMPILE_DEFINITIONS)
        if(NOT uses_macro)
        elseif("PLUGINLOADER_KEEP_RUNTIME_HOOKS" IN_LIST definitions)
            list(APPEND kept_hooks $<TARGET_FILE:${target}>)
        else()
            list(APPEND hidden_hooks $<TARGET_FILE:${target}>)
        endif()
    endforeach()
endforeach()
string(JOIN "," hidden_hooks ${hidden_hooks})
string(JOIN "," kept_hooks ${kept_hooks})
add_test(NAME build.plugin.runtime-hooks
         COMMAND ${CMAKE_COMMAND} "-DCHECK=runtime-hooks" "-DHIDDEN=${hidden_hooks}"
                 "-DKEPT=${kept_hooks}" -P ${check})

# Outside system/, no object of the library calls the system and no source includes its headers.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/system-seam-objects.txt
     CONTENT "$<JOIN:$<TARGET_OBJECTS:PluginLoaderObjects>;$<TARGET_OBJECTS:tokenizer>,\n>\n")
add_test(NAME build.system-seam
         COMMAND ${CMAKE_COMMAND} -DOBJECTS=${CMAKE_BINARY_DIR}/system-seam-objects.txt
                 -DSOURCES=${PROJECT_SOURCE_DIR}/Orto/PluginLoader:${PROJECT_SOURCE_DIR}/tokenizer
                 -P ${CMAKE_CURRENT_LIST_DIR}/checks/CheckSystemSeam.cmake)

# plugin-host and plugin-inspect reach files and the environment through the library's doors.
if(TARGET plugin-host AND TARGET plugin-inspect)
    set(tool_objects)
    foreach(target plugin-host plugin-inspect pluginloader_tools pluginloader_inspect)
        list(APPEND tool_objects $<TARGET_OBJECTS:${target}>)
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/tool-door-objects.txt
         CONTENT "$<JOIN:${tool_objects},\n>\n")
    add_test(NAME build.tool-doors
             COMMAND ${CMAKE_COMMAND} -DOBJECTS=${CMAKE_BINARY_DIR}/tool-door-objects.txt
                     -P ${CMAKE_CURRENT_LIST_DIR}/checks/CheckToolDoors.cmake)
endif()

# The version script says what it exports by names and prefixes, never by a negated class.
add_test(NAME build.version-script
         COMMAND ${CMAKE_COMMAND} -DCHECK=version-script
                 -DFILE=${PROJECT_SOURCE_DIR}/Orto/PluginLoader/loader/PluginLoader.map
                 -P ${check})

# No source of the library or the tools is over 800 lines, and no function 150 lines or more;
# the test's output names those over 600 and 80.
add_test(NAME build.sizes
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-sizes.sh
                 ${PROJECT_SOURCE_DIR}/Orto/PluginLoader ${PROJECT_SOURCE_DIR}/tokenizer
                 ${PROJECT_SOURCE_DIR}/tools)

# docs/architecture.md names every folder and file of the library, the tools, the tests, the
# fuzzers and the benches, and nothing that is gone.
add_test(NAME docs.architecture
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-architecture.sh ${PROJECT_SOURCE_DIR})

# The library exports exactly the checked-in list of symbols of its platform.
add_test(NAME build.exported-symbols
         COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:PluginLoader>
                 -DLIST=${PLUGINLOADER_SYMBOLS_FILE}
                 -P ${CMAKE_CURRENT_LIST_DIR}/checks/CheckExportedSymbols.cmake)

# The library's folders, from the bottom up: each includes only those before it.
add_test(NAME build.layers
         COMMAND ${CMAKE_COMMAND} -DSOURCES=${PROJECT_SOURCE_DIR}/Orto/PluginLoader
                 -DLAYERS=system:support:graph:elf:report:guard:admission:loader
                 -P ${CMAKE_CURRENT_LIST_DIR}/checks/CheckLayers.cmake)

# Outside graph/, the library asks the graph instead of reading its members.
add_test(NAME build.graph-members
         COMMAND ${CMAKE_COMMAND} -DSOURCES=${PROJECT_SOURCE_DIR}/Orto/PluginLoader
                 -P ${CMAKE_CURRENT_LIST_DIR}/checks/CheckGraphMembers.cmake)

# The blocks of the README, of docs/ and of bench/README.md run as pasted after the quick start,
# this tree standing for its build-demo/, one test a page; a tree built for the other word size,
# with sanitizers or for the packages (prefix /usr, multiarch libdir, no run path) cannot. The
# script is itself checked on pages that must pass, with what it says it checked, and pages that
# must fail, with why.
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND
   NOT PLUGINLOADER_PACKAGE)
    file(GLOB pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
    set(snippets ${PROJECT_SOURCE_DIR}/scripts/check-doc-snippets.sh)
    foreach(page ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/bench/README.md ${pages})
        file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${page})
        string(REGEX REPLACE "^docs/|\\.md$" "" name "${name}")
        string(REPLACE "/" "." name "${name}")
        add_test(NAME docs.snippets.${name} COMMAND ${snippets} ${CMAKE_BINARY_DIR} ${page})
    endforeach()
    set(fixtures ${PROJECT_SOURCE_DIR}/tests/data/doc-snippets)
    set(checks
        "runs|runs.md: 3 blocks run, 1 program built and run, 5 outputs compared, 1 file written, 1 block not run \\(norun\\), 1 fragment shown only"
        "after|after.md: 1 block run, 1 output compared"
        "nothing|nothing.md: nothing run or compared"
        "broken-command|broken-command.md: FAILED"
        "wrong-output|wrong-output.md:7: the output differs"
        "wrong-console|wrong-console.md:3: the output differs"
        "untagged-cpp|untagged-cpp.md:3: the block has no class"
        "program-fragment|program-fragment.md:3: the block is a complete program"
        "command-fragment|command-fragment.md:3: a command block is not a fragment")
    foreach(check ${checks})
        string(REGEX MATCH "^[^|]*" fixture "${check}")
        string(REGEX REPLACE "^[^|]*[|]" "" expected "${check}")
        add_test(NAME docs.snippets.check.${fixture}
                 COMMAND ${snippets} ${CMAKE_BINARY_DIR} ${fixtures}/${fixture}.md)
        set_tests_properties(docs.snippets.check.${fixture} PROPERTIES
                             PASS_REGULAR_EXPRESSION "${expected}")
    endforeach()
endif()

# Each tool's --help, man page and reference page name the same options, variables and, for
# plugin-inspect, warning kinds.
if(PLUGINLOADER_MAN_PAGES)
    set(kinds other-key duplicate shared-feature provider-not-initialised nothing-loaded
              file-failed list-not-read no-metadata unresolved-weak)
    foreach(tool plugin-host plugin-inspect plugin-sort)
        if(TARGET ${tool})
            set(compared)
            if(tool STREQUAL "plugin-inspect")
                set(compared -- ${kinds})
            endif()
            add_test(NAME docs.tool.${tool}
                     COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-tool-docs.sh
                             $<TARGET_FILE:${tool}> ${PROJECT_SOURCE_DIR}/man/${tool}.1.scd
                             ${PROJECT_SOURCE_DIR}/docs/${tool}.md
                             ${PROJECT_SOURCE_DIR}/docs/environment.md ${compared})
        endif()
    endforeach()
endif()
