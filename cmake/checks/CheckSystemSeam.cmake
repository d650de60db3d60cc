# The library reaches the operating system and the dynamic linker only through system/, so that
# the fault-injecting seam can fail any call. Run by ctest as
#   cmake -DOBJECTS=list-file -DSOURCES=dir:dir... -P CheckSystemSeam.cmake
# OBJECTS names, one a line, the library's objects outside system/; SOURCES are the library's
# source folders. Fails, naming each object and symbol or each file and include, when an object
# references a system function or a source outside system/ includes a system header.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/UndefinedSymbols.cmake)

# System calls and dynamic-linker functions by their C names; a 64-bit file-offset or 64-bit
# time variant (open64, __fstat64_time64) counts as its base name.
set(systemFunctions
    open openat creat read pread readv preadv preadv2 write pwrite writev lseek close dup dup2
    dup3 pipe pipe2 fcntl ioctl stat fstat lstat fstatat statx __xstat __fxstat __lxstat
    truncate ftruncate fsync fdatasync sync rename renameat renameat2 unlink unlinkat remove
    mkdir mkdirat rmdir link symlink readlink realpath access faccessat chmod fchmod mmap munmap
    mprotect posix_fadvise readahead fopen freopen fdopen opendir fdopendir readdir readdir_r
    closedir poll ppoll select pselect socket socketpair send sendmsg recv recvmsg shutdown
    posix_spawn posix_spawnp fork vfork execv execve execvp waitpid wait wait4 waitid kill
    dlopen dlmopen dlerror dlsym dlvsym dlclose dladdr dlinfo dl_iterate_phdr getauxval
    clock_gettime gettimeofday time nanosleep usleep sleep getpid)
list(JOIN systemFunctions "|" alternatives)
set(systemSymbol "^(${alternatives})(64)?(_time64)?$|^__(${alternatives})(64)?_time64$")
# The clocks, sleeps and file operations of the C++ library, by their demangled names.
set(systemMember "^std::chrono::.*::now\\(\\)|^std::this_thread::|^std::filesystem::")

set(problems "")
file(STRINGS ${OBJECTS} objects)
if(NOT objects)
    message(FATAL_ERROR "${OBJECTS} names no object")
endif()
foreach(object IN LISTS objects)
    undefined_symbols(${object} symbols)
    foreach(symbol IN LISTS symbols)
        if(symbol MATCHES "${systemSymbol}" OR symbol MATCHES "${systemMember}")
            get_filename_component(name ${object} NAME)
            string(APPEND problems "  ${name} references ${symbol}\n")
        endif()
    endforeach()
endforeach()

set(systemHeader "^[ \t]*#[ \t]*include[ \t]*<(dlfcn\\.h|dirent\\.h|fcntl\\.h|spawn\\.h|poll\\.h|sys/[^>]*|unistd\\.h|link\\.h|filesystem)>")
string(REPLACE ":" ";" folders "${SOURCES}")
foreach(folder IN LISTS folders)
    file(GLOB_RECURSE sources RELATIVE ${folder} ${folder}/*.h ${folder}/*.cpp ${folder}/*.inc)
    foreach(source IN LISTS sources)
        if(source MATCHES "^system/")
            continue()
        endif()
        file(STRINGS ${folder}/${source} lines REGEX "${systemHeader}")
        foreach(line IN LISTS lines)
            string(STRIP "${line}" line)
            get_filename_component(name ${folder} NAME)
            string(APPEND problems "  ${name}/${source}: ${line}\n")
        endforeach()
    endforeach()
endforeach()

if(problems)
    message(NOTICE "Only system/ may call the operating system or the dynamic linker:\n"
                   "${problems}")
    message(FATAL_ERROR "a library object or source outside system/ reaches the system")
endif()
