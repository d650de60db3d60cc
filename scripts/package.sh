#!/usr/bin/env bash
# Builds the Debian packages for amd64 and i386 and leaves them in dist/:
#   libpluginloader0     libPluginLoader.so.0, libvorn.so.0 (and LIBDIR/pluginloader/ helpers)
#   libpluginloader-dev  headers, unversioned links, the CMake package, the pkg-config file
#   pluginloader-tools   plugin-host, plugin-sort and the other tools, their man pages
# Each architecture is built in its own tree (build-pkg-amd64, build-pkg-i386) with Debian's
# hardening flags, packed by CPack from the project's install rules, and then every package is
# checked with lintian, which must report no error.
#
#   scripts/package.sh           build and pack both architectures
#   scripts/package.sh --test    also build the tests in each tree and run them before packing
#   ARCHS="amd64" scripts/package.sh   only some architectures
set -euo pipefail
cd "$(dirname "$0")/.."

tests=OFF
case "${1:-}" in
"") ;;
--test) tests=ON ;;
*)
    echo "usage: scripts/package.sh [--test]" >&2
    exit 2
    ;;
esac
jobs=${PLUGINLOADER_JOBS:-$(nproc)}
archs=${ARCHS:-amd64 i386}

rm -rf dist
mkdir -p dist
for arch in $archs; do
    tree=build-pkg-$arch
    toolchain=()
    case $arch in
    amd64) ;;
    i386) toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake) ;;
    *)
        echo "package.sh: no build for the architecture $arch" >&2
        exit 2
        ;;
    esac
    echo "== $arch in $tree"
    # dpkg-buildflags and dpkg-shlibdeps answer for the package's architecture, not the
    # machine's: the i386 binaries depend on libc6:i386, never on the 64-bit libc6-i386.
    export DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all
    # CMake adds these to the toolchain's own flags (-m32) when it first configures a tree.
    rm -f "$tree/CMakeCache.txt"
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
        LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
        cmake -S . -B "$tree" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DPLUGINLOADER_PACKAGE=ON -DPLUGINLOADER_BUILD_TESTS=$tests >/dev/null
    cmake --build "$tree" -j"$jobs" >/dev/null
    if [ "$tests" = ON ]; then
        # The summary when all pass; everything when a test fails.
        if ! (cd "$tree" && ctest --output-on-failure --no-tests=error -j"$jobs" -LE generator >ctest.log 2>&1)
        then
            cat "$tree/ctest.log"
            exit 1
        fi
        tail -n 3 "$tree/ctest.log"
    fi
    # A rule that names no component would ship in no package.
    stray=$(mktemp -d)
    cmake --install "$tree" --component Unspecified --prefix "$stray" >/dev/null
    if [ -n "$(find "$stray" -type f)" ]; then
        echo "package.sh: install rules without a component (COMPONENT runtime, development" \
             "or tools):" >&2
        (cd "$stray" && find . -type f) >&2
        rm -rf "$stray"
        exit 1
    fi
    rm -rf "$stray"
    rm -f "$tree"/*.deb
    (cd "$tree" && cpack -G DEB >/dev/null)
    mv "$tree"/*.deb dist/
    unset DEB_HOST_ARCH DEB_BUILD_MAINT_OPTIONS
done

for deb in dist/*.deb; do
    echo "-- $(basename "$deb")"
    dpkg-deb --field "$deb" Depends Multi-Arch | sed 's/^/   /'
done
echo "== lintian"
# Errors fail the build; the remaining warnings are listed, each with its reason, in docs/packaging.md.
lintian --fail-on error --no-tag-display-limit dist/*.deb
echo "packages: $(cd dist && echo *.deb)"
