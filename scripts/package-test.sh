#!/usr/bin/env bash
# Installs the packages of dist/ (scripts/package.sh) into the real system paths with dpkg -i:
# the amd64 runtime, development and tools packages, and the i386 runtime and development
# packages beside them. Then checks the tools, their man pages and the ldconfig trigger, builds
# and runs the out-of-tree consumer against /usr with CMake and with pkg-config, builds and
# runs a 32-bit host against the i386 packages, and removes the packages again, whether the
# checks passed or not. CI runs it as root from scripts/test.sh.
#
# It never removes what it did not install. When a package of the loader is on the machine
# before the run (in any state but purged, installed by hand or left by an interrupted run), or
# its files are in /usr without a package, or the user is not root, or another run of this
# script is installing (a lock in /run/lock), nothing is installed: the packages are unpacked
# into a throwaway directory instead (dpkg-deb -x) and the same checks run there with its
# libraries, but for dpkg's installation and removal and the ldconfig trigger.
set -euo pipefail
cd "$(dirname "$0")/.."
trap 'echo "package-test.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR

version=$(sed -n 's/^project(PluginLoader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
runtime=libpluginloader${version%%.*}
debs=("dist/${runtime}_${version}_amd64.deb" "dist/${runtime}_${version}_i386.deb"
      "dist/libpluginloader-dev_${version}_amd64.deb" "dist/libpluginloader-dev_${version}_i386.deb"
      "dist/pluginloader-tools_${version}_amd64.deb")
for deb in "${debs[@]}"; do
    [ -f "$deb" ] || { echo "package-test.sh: $deb is missing: run scripts/package.sh" >&2; exit 2; }
done

# What of the loader is here before the run, whoever put it there.
present=()
while read -r status package; do
    [ "${status:1:1}" = n ] || present+=("$package")
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 'libpluginloader*' \
             'pluginloader-tools*' 2>/dev/null || true)
shopt -s nullglob
for file in /usr/bin/plugin-host /usr/bin/plugin-sort /usr/bin/plugin-inspect \
    /usr/lib/libPluginLoader.so* /usr/lib/*-linux-gnu/libPluginLoader.so* \
    /usr/include/Orto/PluginLoader; do
    [ ! -e "$file" ] || dpkg -S "$file" >/dev/null 2>&1 || present+=("$file (of no package)")
done
shopt -u nullglob

work=$(mktemp -d)
installed=(pluginloader-tools libpluginloader-dev:amd64 libpluginloader-dev:i386
           "$runtime:amd64" "$runtime:i386")
# One run at a time installs: another one's packages are not this run's to remove.
alone=0
if [ "$(id -u)" -eq 0 ] && [ ${#present[@]} -eq 0 ]; then
    lockdir=/run/lock
    [ -d "$lockdir" ] || lockdir=/tmp
    exec 9>"$lockdir/pluginloader-package-test.lock"
    ! flock -n 9 || alone=1
fi
if [ "$alone" = 0 ]; then
    if [ ${#present[@]} -gt 0 ]; then
        echo "== on this machine before the run, and left as they are: ${present[*]}"
    elif [ "$(id -u)" -ne 0 ]; then
        echo "== not root: nothing is installed"
    else
        echo "== another run of package-test.sh is installing the packages: nothing is installed"
    fi
    echo "== so the packages are unpacked into $work/root and tested there; not checked:" \
         "dpkg's installation and removal, the ldconfig trigger"
    trap 'rm -rf "$work"' EXIT
    root=$work/root
    for deb in "${debs[@]}"; do
        dpkg-deb -x "$deb" "$root"
    done
    usr=$root/usr
    lib64=$usr/lib/x86_64-linux-gnu
    lib32=$usr/lib/i386-linux-gnu
    # The tools have no run path: the loader beside them, not one in /usr.
    export LD_LIBRARY_PATH=$lib64
    manArgs=(-M "$usr/share/man")
else
    # The i386 runtime needs the i386 C and C++ runtimes beside the amd64 ones.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    if ! dpkg-query -W -f='${Status}' libstdc++6:i386 2>/dev/null | grep -q "install ok installed"
    then
        apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q libc6:i386 libstdc++6:i386
    fi
    root=
    usr=/usr
    lib64=/usr/lib/x86_64-linux-gnu
    lib32=/usr/lib/i386-linux-gnu
    manArgs=()
    # Only what this run installed: nothing of the loader was here before it.
    remove() {
        local status=$? ours=()
        rm -rf "$work"
        for p in "${installed[@]}"; do
            dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" && ours+=("$p")
        done
        if [ ${#ours[@]} -gt 0 ]; then
            echo "== removing ${ours[*]}"
            dpkg --purge "${ours[@]}" >/dev/null || status=1
        fi
        if [ -e "$lib64/libPluginLoader.so.0" ] || [ -e "$lib32/libPluginLoader.so.0" ] ||
            [ -e /usr/bin/plugin-host ]; then
            echo "package-test.sh: files left behind after the removal" >&2
            status=1
        fi
        exit "$status"
    }
    trap remove EXIT
    echo "== dpkg -i ${debs[*]}"
    dpkg -i "${debs[@]}" >/dev/null
    dpkg-query -W -f='${Package}:${Architecture} ${Version} ${Status}\n' "${installed[@]}"
fi
if ! dpkg-query -W -f='${Status}' libstdc++6:i386 2>/dev/null | grep -q "install ok installed"; then
    echo "package-test.sh: libstdc++6:i386 is missing: scripts/install-deps.sh installs it" >&2
    exit 1
fi

echo "== the tools, their man pages and the libraries"
[ "$("$usr/bin/plugin-host" --version)" = "plugin-host $version" ]
[ "$("$usr/bin/plugin-sort" --version)" = "plugin-sort $version" ]
loaded=$(ldd "$usr/bin/plugin-host" | awk '$1 == "libPluginLoader.so.0" { print $3 }')
[ "$loaded" -ef "$lib64/libPluginLoader.so.0" ]
for page in plugin-host plugin-sort pluginloader.7; do
    [[ "$(man "${manArgs[@]}" -w "${page%.7}")" == "$usr"/share/man/* ]]
done
# Whole outputs, not pipes into grep -q, whose early exit would fail the writer (pipefail).
page=$(MANPAGER=cat MANWIDTH=80 man "${manArgs[@]}" plugin-host)
grep -q "plugin-host - load a plugin directory" <<<"$page"
page=$(MANPAGER=cat MANWIDTH=80 man "${manArgs[@]}" 7 pluginloader)
grep -q "PLUGIN_LOADER_GUARD_TIMEOUT" <<<"$page"
if [ -z "$root" ]; then
    # The ldconfig trigger ran for both architectures.
    cache=$(ldconfig -p)
    grep -Eq "libPluginLoader.so.0 \(libc6,x86-64\) => (/usr)?/lib/x86_64-linux-gnu/" <<<"$cache"
    grep -Eq "libPluginLoader.so.0 \(libc6\) => (/usr)?/lib/i386-linux-gnu/" <<<"$cache"
fi
echo "ok"

if [ -z "$root" ]; then
    scripts/consumer-test.sh --system
else
    scripts/consumer-test.sh --root "$root"
fi

echo "== a 32-bit host against the i386 packages"
export PKG_CONFIG_PATH=$lib32/pkgconfig
if [ -n "$root" ]; then
    # The .pc file names /usr; the libraries that libPluginLoader.so.0 needs are found at link
    # and at run time through LD_LIBRARY_PATH.
    export PKG_CONFIG_SYSROOT_DIR=$root LD_LIBRARY_PATH=$lib32
fi
mkdir -p "$work/plugins/hello"
# shellcheck disable=SC2046 # the flags are words
g++ -m32 -std=c++17 tests/consumer/host.cpp -o "$work/consumer-host" \
    $(pkg-config --cflags --libs PluginLoader)
# shellcheck disable=SC2046
g++ -m32 -std=c++17 -shared -fPIC tests/consumer/plugin.cpp -o "$work/plugins/hello/libhello.so" \
    $(pkg-config --cflags --libs PluginLoader)
grep -q 'Class: *ELF32' <<<"$(readelf -h "$work/consumer-host")"
loaded=$(ldd "$work/consumer-host" | awk '$1 == "libPluginLoader.so.0" { print $3 }')
[ "$loaded" -ef "$lib32/libPluginLoader.so.0" ]
out=$("$work/consumer-host" "$work/plugins" hello)
echo "$out"
[ "$out" = "hello from an installed loader" ]
echo "packages: ok"
