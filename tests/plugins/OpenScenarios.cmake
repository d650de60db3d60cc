# The open scenarios: plugins that the dynamic linker opens or refuses for the reasons an open
# can fail, and the libraries they need, all in predict/ below the build directory. The
# plugins carry no build run path, so only what a test puts beside them is found.
set(scenarioDir ${CMAKE_CURRENT_BINARY_DIR}/predict)
# The run paths are the scenarios themselves, so a package tree, which installs without run
# paths, keeps them too.
set(CMAKE_SKIP_INSTALL_RPATH OFF)

# scenario_library(TARGET OUTPUT_NAME SUBDIR [DEFINES d...] [LINK lib...] [MAP file])
function(scenario_library target name subdir)
    cmake_parse_arguments(S "" "MAP" "DEFINES;LINK;OPTIONS" ${ARGN})
    add_library(${target} SHARED OpenScenarioDep.cpp)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} SKIP_BUILD_RPATH ON
                          LIBRARY_OUTPUT_DIRECTORY ${scenarioDir}/${subdir}
                          CXX_VISIBILITY_PRESET hidden)
    target_compile_definitions(${target} PRIVATE ${S_DEFINES})
    if(S_LINK)
        target_link_libraries(${target} PRIVATE ${S_LINK})
    endif()
    if(S_OPTIONS)
        target_link_options(${target} PRIVATE ${S_OPTIONS})
    endif()
    if(S_MAP)
        target_link_options(${target} PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/${S_MAP})
    endif()
    add_dependencies(FixturePlugins ${target})
endfunction()

scenario_library(scenario_Gone PredictGone gone DEFINES DEP_DEFINES_GONE)
scenario_library(scenario_Dep PredictDep deps)
scenario_library(scenario_Mid PredictMid mid DEFINES DEP_NEEDS_GONE LINK scenario_Gone)
scenario_library(scenario_NoOpen PredictNoOpen noopen OPTIONS -Wl,-z,nodlopen)
scenario_library(scenario_VersionedOld PredictVersioned old DEFINES DEP_VERSIONED
                 MAP OpenScenarioOld.map)
scenario_library(scenario_VersionedNew PredictVersioned new DEFINES DEP_VERSIONED
                 MAP OpenScenarioNew.map)

# scenario_plugin(STEM NAME name [USES u...] [LINK lib...] [RUNPATH path | RPATH path])
function(scenario_plugin stem)
    cmake_parse_arguments(S "" "NAME;RUNPATH;RPATH" "USES;LINK" ${ARGN})
    set(target scenario_${stem})
    pluginloader_add_plugin(${target} SOURCES OpenScenario.cpp OUTPUT_NAME ${stem}
                            OUTPUT_DIRECTORY ${scenarioDir})
    if(S_RUNPATH OR S_RPATH)
        set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                              INSTALL_RPATH "${S_RUNPATH}${S_RPATH}")
    else()
        set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
    endif()
    if(S_RPATH)
        target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
    else()
        target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
    endif()
    set(defs "SCENARIO_NAME=\"${S_NAME}\"")
    foreach(use IN LISTS S_USES)
        list(APPEND defs SCENARIO_${use})
    endforeach()
    target_compile_definitions(${target} PRIVATE ${defs})
    target_link_libraries(${target} PRIVATE ${S_LINK} pluginloader_warnings)
    add_dependencies(FixturePlugins ${target})
endfunction()

scenario_plugin(OpenMissing NAME missing USES USES_DEP LINK scenario_Mid)
scenario_plugin(OpenNeedsMid NAME needsmid USES USES_DEP LINK scenario_Mid
                RUNPATH "$ORIGIN/mid")
scenario_plugin(OpenRunpath NAME runpath USES USES_DEP LINK scenario_Dep
                RUNPATH "$ORIGIN/deps")
scenario_plugin(OpenRpath NAME rpath USES USES_DEP LINK scenario_Dep
                RPATH "$ORIGIN/rdeps")
scenario_plugin(OpenLibraryPath NAME librarypath USES USES_DEP LINK scenario_Dep)
scenario_plugin(OpenUndefined NAME undefinedsym USES USES_UNDEFINED)
scenario_plugin(OpenEarlier NAME earlier USES DEFINES_EARLIER)
scenario_plugin(OpenUsesEarlier NAME usesearlier USES USES_EARLIER)
scenario_plugin(OpenWeak NAME weak USES USES_WEAK)
scenario_plugin(OpenStaticTls NAME statictls USES STATIC_TLS)
scenario_plugin(OpenNeedsNoOpen NAME needsnoopen USES USES_DEP LINK scenario_NoOpen
                RUNPATH "$ORIGIN/deps")
# Initial-exec TLS aligned past the static TLS block's alignment (64 on x86 unless a module of
# the host's start asks more), however small.
scenario_plugin(OpenTlsAlign128 NAME tlsalign128 USES TLS_ALIGN=128)
scenario_plugin(OpenTlsAlign256 NAME tlsalign256 USES TLS_ALIGN=256)
scenario_plugin(OpenVersion NAME version USES USES_VERSIONED LINK scenario_VersionedNew
                RUNPATH "$ORIGIN/deps")

# The generator's templates (PredictGeneratorTest), in predict/gen/: each shape compiled once,
# named by a placeholder that each copy overwrites with its own name, its run path (if any) a
# placeholder that each copy overwrites with its own, as long or shorter.
set(genName "pgen_00000000")
string(REPEAT "/genrunpath" 20 genRunpath)
function(generator_plugin stem)
    cmake_parse_arguments(G "RUNPATH;RPATH" "" "USES;LINK" ${ARGN})
    set(target scenario_${stem})
    pluginloader_add_plugin(${target} SOURCES OpenScenario.cpp OUTPUT_NAME ${stem}
                            OUTPUT_DIRECTORY ${scenarioDir}/gen)
    if(G_RUNPATH OR G_RPATH)
        set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                              INSTALL_RPATH "${genRunpath}")
    else()
        set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
    endif()
    if(G_RPATH)
        target_link_options(${target} PRIVATE -Wl,--disable-new-dtags)
    else()
        target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
    endif()
    set(defs "SCENARIO_NAME=\"${genName}\"")
    foreach(use IN LISTS G_USES)
        list(APPEND defs SCENARIO_${use})
    endforeach()
    target_compile_definitions(${target} PRIVATE ${defs})
    target_link_libraries(${target} PRIVATE ${G_LINK} pluginloader_warnings)
    add_dependencies(FixturePlugins ${target})
endfunction()
generator_plugin(GenPlain)
generator_plugin(GenDep USES USES_DEP LINK scenario_Dep)
generator_plugin(GenDepRunpath RUNPATH USES USES_DEP LINK scenario_Dep)
generator_plugin(GenDepRpath RPATH USES USES_DEP LINK scenario_Dep)
generator_plugin(GenMidRunpath RUNPATH USES USES_DEP LINK scenario_Mid)
generator_plugin(GenMidRpath RPATH USES USES_DEP LINK scenario_Mid)
generator_plugin(GenUndefined USES USES_UNDEFINED)
generator_plugin(GenDefines USES DEFINES_EARLIER)
generator_plugin(GenUses USES USES_EARLIER)
generator_plugin(GenWeak USES USES_WEAK)
generator_plugin(GenVersion RUNPATH USES USES_VERSIONED LINK scenario_VersionedNew)
generator_plugin(GenNoOpen RUNPATH USES USES_DEP LINK scenario_NoOpen)
generator_plugin(GenTls400 USES TLS_ALIGN=16 TLS_BYTES=400)
generator_plugin(GenTls700Align64 USES TLS_ALIGN=64 TLS_BYTES=700)
generator_plugin(GenTlsAlign128 USES TLS_ALIGN=128)
generator_plugin(GenTlsLarge USES STATIC_TLS)

# A library of the other word size, for the wrong-class scenario.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(otherWordSize -m32)
else()
    set(otherWordSize -m64)
endif()
add_custom_command(OUTPUT ${scenarioDir}/libOpenOtherClass.so
    COMMAND ${CMAKE_CXX_COMPILER} ${otherWordSize} -shared -nostdlib -x c
            ${CMAKE_CURRENT_SOURCE_DIR}/OpenScenarioDep.cpp -o ${scenarioDir}/libOpenOtherClass.so
    DEPENDS OpenScenarioDep.cpp VERBATIM)
add_custom_target(scenario_OtherClass DEPENDS ${scenarioDir}/libOpenOtherClass.so)
add_dependencies(FixturePlugins scenario_OtherClass)

# Executables that a needed name may resolve to: a position-independent one and a fixed one.
foreach(kind Pie Exec)
    add_executable(scenario_${kind} OpenScenarioMain.cpp)
    set_target_properties(scenario_${kind} PROPERTIES OUTPUT_NAME Predict${kind}
                          RUNTIME_OUTPUT_DIRECTORY ${scenarioDir}/exec SKIP_BUILD_RPATH ON)
    add_dependencies(FixturePlugins scenario_${kind})
endforeach()
set_target_properties(scenario_Pie PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(scenario_Pie PRIVATE -fPIE)
target_link_options(scenario_Pie PRIVATE -pie)
set_target_properties(scenario_Exec PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(scenario_Exec PRIVATE -fno-pie)
target_link_options(scenario_Exec PRIVATE -no-pie)
