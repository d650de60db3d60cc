#!/usr/bin/env bash
# Installs the packages of dist/ (scripts/package.sh) into the real system paths with dpkg -i:
# the amd64 runtime, development and tools packages, and the i386 runtime and development
# packages beside them. Then checks the tools, their man pages and the ldconfig trigger, builds
# and runs the out-of-tree consumer against /usr with CMake and with pkg-config, builds and
# runs a 32-bit host against the i386 packages, and removes every package again, whether the
# checks passed or not. Needs root; CI runs it from scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
trap 'echo "package-test.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test.sh installs into /usr: run it as root" >&2
    exit 2
fi
version=$(sed -n 's/^project(PluginLoader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
runtime=libpluginloader${version%%.*}
debs=("dist/${runtime}_${version}_amd64.deb" "dist/${runtime}_${version}_i386.deb"
      "dist/libpluginloader-dev_${version}_amd64.deb" "dist/libpluginloader-dev_${version}_i386.deb"
      "dist/pluginloader-tools_${version}_amd64.deb")
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || { echo "package-test.sh: $deb is missing: run scripts/package.sh" >&2; exit 2; }
done

# The i386 runtime needs the i386 C and C++ runtimes beside the amd64 ones.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
if ! dpkg-query -W -f='${Status}' libstdc++6:i386 2>/dev/null | grep -q "install ok installed"; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q libc6:i386 libstdc++6:i386
fi

installed=(pluginloader-tools libpluginloader-dev:amd64 libpluginloader-dev:i386
           "$runtime:amd64" "$runtime:i386")
work=
remove() {
    local status=$? present=()
    [ -z "$work" ] || rm -rf "$work"
    for p in "${installed[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && present+=("$p")
    done
    if [ ${#present[@]} -gt 0 ]; then
        echo "== removing ${present[*]}"
        dpkg --purge "${present[@]}" >/dev/null || status=1
    fi
    if [ -e "/usr/lib/x86_64-linux-gnu/libPluginLoader.so.0" ] ||
        [ -e "/usr/lib/i386-linux-gnu/libPluginLoader.so.0" ] || [ -e /usr/bin/plugin-host ]; then
        echo "package-test.sh: files left behind after the removal" >&2
        status=1
    fi
    exit "$status"
}
# Left over from an interrupted run, or installed by hand: start from none.
( remove ) || true
work=$(mktemp -d)
trap remove EXIT

echo "== dpkg -i ${debs[*]}"
dpkg -i "${debs[@]}" >/dev/null
dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Status}\n' "${installed[@]}"

echo "== the tools, their man pages and the libraries on the system path"
[ "$(plugin-host --version)" = "plugin-host $version" ]
[ "$(plugin-sort --version)" = "plugin-sort $version" ]
for page in plugin-host plugin-sort pluginloader.7; do
    [[ "$(man -w "${page%.7}")" == /usr/share/man/* ]]
done
# Whole outputs, not pipes into grep -q, whose early exit would fail the writer (pipefail).
page=$(MANPAGER=cat MANWIDTH=80 man plugin-host)
grep -q "plugin-host - load a plugin directory" <<<"$page"
page=$(MANPAGER=cat MANWIDTH=80 man 7 pluginloader)
grep -q "PLUGIN_LOADER_GUARD_TIMEOUT" <<<"$page"
# The ldconfig trigger ran for both architectures.
cache=$(ldconfig -p)
grep -Eq "libPluginLoader.so.0 \(libc6,x86-64\) => (/usr)?/lib/x86_64-linux-gnu/" <<<"$cache"
grep -Eq "libPluginLoader.so.0 \(libc6\) => (/usr)?/lib/i386-linux-gnu/" <<<"$cache"
echo "ok"

scripts/consumer-test.sh --system

echo "== a 32-bit host against the i386 packages"
export PKG_CONFIG_PATH=/usr/lib/i386-linux-gnu/pkgconfig
mkdir -p "$work/plugins/hello"
# shellcheck disable=SC2046 # the flags are words
g++ -m32 -std=c++17 tests/consumer/host.cpp -o "$work/consumer-host" \
    $(pkg-config --cflags --libs PluginLoader)
# shellcheck disable=SC2046
g++ -m32 -std=c++17 -shared -fPIC tests/consumer/plugin.cpp -o "$work/plugins/hello/libhello.so" \
    $(pkg-config --cflags --libs PluginLoader)
grep -q 'Class: *ELF32' <<<"$(readelf -h "$work/consumer-host")"
loaded=$(ldd "$work/consumer-host" | awk '$1 == "libPluginLoader.so.0" { print $3 }')
[ "$loaded" -ef /usr/lib/i386-linux-gnu/libPluginLoader.so.0 ]
out=$("$work/consumer-host" "$work/plugins" hello)
echo "$out"
[ "$out" = "hello from an installed loader" ]
echo "packages: ok"
