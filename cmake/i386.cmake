# Toolchain for the 32-bit x86 platform: the host's GCC with -m32 and SSE arithmetic, so that
# doubles round as the platform's SSE code does rather than at the x87's 80 bits.
set(PLUGINLOADER_I386_FLAGS "-m32 -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${PLUGINLOADER_I386_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${PLUGINLOADER_I386_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Find the i386 multiarch libraries, never the host's 64-bit ones.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB32_PATHS ON)

# Debian's GoogleTest libraries are 64-bit only: build them from their sources.
set(PLUGINLOADER_GTEST_FROM_SOURCE ON CACHE BOOL "Build GoogleTest from /usr/src/googletest")
