# A plugin library made by pluginloader_add_plugin: named libhello.so, no SONAME, nothing in
# its dynamic symbol table of its own (hidden visibility, even without a project-wide preset).
cmake_minimum_required(VERSION 3.18)
get_filename_component(name ${FILE} NAME)
if(NOT name STREQUAL "libhello.so")
    message(FATAL_ERROR "${FILE}: expected the name libhello.so")
endif()
execute_process(COMMAND readelf -d ${FILE} OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "\\(SONAME\\)")
    message(FATAL_ERROR "${FILE} has a SONAME:\n${dynamic}")
endif()
# Instances of the standard library's templates keep the default visibility that libstdc++
# declares for its namespace; anything else is the plugin's own.
execute_process(COMMAND nm -D --defined-only --format=just-symbols ${FILE}
                OUTPUT_VARIABLE symbols)
string(REPLACE "\n" ";" symbols "${symbols}")
list(FILTER symbols EXCLUDE REGEX "^_Z(T[ISV]|Z|GV)?N?K?(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx)|^$")
# Nor are the type information of unnamed types (void()) and section bounds (coverage).
list(FILTER symbols EXCLUDE REGEX "^_ZT[IS][FPKR]|^__(start|stop)_")
if(symbols)
    message(FATAL_ERROR "${FILE} exports its own symbols: ${symbols}")
endif()
