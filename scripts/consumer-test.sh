#!/usr/bin/env bash
# Builds the out-of-tree consumer (tests/consumer: a host and plugins made with
# pluginloader_add_plugin) against an installed libPluginLoader, once through CMake (then runs
# its ctest) and once through pkg-config.
#
#   scripts/consumer-test.sh [BUILD_DIR]   install BUILD_DIR (default build) into a temporary
#                                          prefix and build against that
#   scripts/consumer-test.sh --system      build against what the packages installed in /usr,
#                                          with no search path given to CMake or pkg-config
#   scripts/consumer-test.sh --root DIR    build against the packages unpacked into DIR (their
#                                          /usr below it), and run with DIR's libraries
set -euo pipefail
cd "$(dirname "$0")/.."
trap 'echo "consumer-test.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected="hello from an installed loader"

if [ "${1:-}" = "--system" ]; then
    triplet=$(gcc -print-multiarch)
    libdir=/usr/lib/$triplet
    cmakeArgs=()
    unset PKG_CONFIG_PATH LD_LIBRARY_PATH
    runEnv=()
elif [ "${1:-}" = "--root" ]; then
    root=$(cd "$2" && pwd)
    libdir=$root/usr/lib/$(gcc -print-multiarch)
    cmakeArgs=(-DCMAKE_PREFIX_PATH="$root/usr")
    # The .pc file names /usr: the sysroot puts DIR before its paths.
    export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
    # For the libraries that libPluginLoader.so.0 needs, which neither the static linker's -L
    # nor the host's run path finds.
    export LD_LIBRARY_PATH=$libdir
    runEnv=()
else
    build=${1:-build}
    prefix=$work/prefix
    libdir=$prefix/lib
    cmake --install "$build" --prefix "$prefix" >/dev/null
    cmakeArgs=(-DCMAKE_PREFIX_PATH="$prefix")
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    runEnv=(env LD_LIBRARY_PATH="$libdir")
fi

echo "== consumer through find_package"
cmake -S tests/consumer -B "$work/cmake" "${cmakeArgs[@]}" >/dev/null
found=$(sed -n 's/^PluginLoader_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
echo "PluginLoader_DIR: $found"
[ "$found" = "$libdir/cmake/PluginLoader" ]
cmake --build "$work/cmake" >/dev/null
(cd "$work/cmake" && ctest --output-on-failure --no-tests=error)
# The helper's INSTALL puts the plugin below PLUGINLOADER_PLUGIN_INSTALL_DIR (default lib).
cmake --install "$work/cmake" --prefix "$work/installed" >/dev/null
[ -f "$work/installed/lib/hello/libhello.so" ]
# With --system, the loader comes from the system path, not from a path recorded in the host.
loaded=$("${runEnv[@]}" ldd "$work/cmake/consumer-host" |
    awk '$1 == "libPluginLoader.so.0" { print $3 }')
[ "$loaded" -ef "$libdir/libPluginLoader.so.0" ]

echo "== consumer through pkg-config"
[ "$(pkg-config --variable=libdir PluginLoader)" -ef "$libdir" ]
mkdir -p "$work/pc/plugins/hello"
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++17 tests/consumer/host.cpp -o "$work/pc/consumer-host" \
    $(pkg-config --cflags --libs PluginLoader)
# shellcheck disable=SC2046
g++ -std=c++17 -shared -fPIC -fvisibility=hidden tests/consumer/plugin.cpp \
    -o "$work/pc/plugins/hello/libhello.so" $(pkg-config --cflags --libs PluginLoader)
out=$("${runEnv[@]}" "$work/pc/consumer-host" "$work/pc/plugins" hello)
echo "$out"
[ "$out" = "$expected" ]
echo "consumer: ok"
