#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds and runs an out-of-tree consumer
# against it, once through CMake and once through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

echo "== consumer through find_package"
cmake -S tests/consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
out=$(LD_LIBRARY_PATH="$prefix/lib" "$work/cmake/consumer-host" "$work/cmake/plugins" hello)
echo "$out"
[ "$out" = "hello from an installed loader" ]

echo "== consumer through pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
mkdir -p "$work/pc/plugins/hello"
g++ -std=c++17 tests/consumer/host.cpp -o "$work/pc/consumer-host" $(pkg-config --cflags --libs PluginLoader)
g++ -std=c++17 -shared -fPIC tests/consumer/plugin.cpp -o "$work/pc/plugins/hello/libhello.so" \
    $(pkg-config --cflags --libs PluginLoader)
out=$(LD_LIBRARY_PATH="$prefix/lib" "$work/pc/consumer-host" "$work/pc/plugins" hello)
echo "$out"
[ "$out" = "hello from an installed loader" ]
echo "consumer: ok"
