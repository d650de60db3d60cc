# Installation directories. A prefix gets PREFIX/lib whatever the prefix; the Debian packages
# (PLUGINLOADER_PACKAGE) get /usr with the multiarch libdir, so that the amd64 and i386 runtime
# packages install side by side, and no RPATH, since their libraries are on the system path.
if(PLUGINLOADER_PACKAGE)
    if(NOT CMAKE_LIBRARY_ARCHITECTURE)
        message(FATAL_ERROR "PLUGINLOADER_PACKAGE needs the compiler's multiarch triplet "
                            "(CMAKE_LIBRARY_ARCHITECTURE)")
    endif()
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}
        CACHE PATH "Object code libraries" FORCE)
    set(CMAKE_SKIP_INSTALL_RPATH ON)
else()
    # GNUInstallDirs alone would pick a multiarch directory for /usr.
    set(CMAKE_INSTALL_LIBDIR lib CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

# The install components, one per Debian package; a rule in another directory names one of
# these with COMPONENT (the scanner below LIBDIR/pluginloader: COMPONENT runtime).
set(PLUGINLOADER_COMPONENTS runtime development tools)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Unspecified)
