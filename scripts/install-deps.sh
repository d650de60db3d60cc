#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the packaging need, when any is
# missing.
set -euo pipefail

# g++-multilib builds the i386 tree (GoogleTest from the googletest sources); clang and its
# runtime libraries build the fuzzers; scdoc makes the man pages and man-db renders them in the
# tests; dpkg-dev (dpkg-shlibdeps, dpkg-buildflags), file and lintian build and check the
# Debian packages; the i386 C and C++ runtimes let dpkg-shlibdeps resolve the i386 binaries and
# the i386 runtime package install beside the amd64 one; graphviz renders the plugin graph
# (tests, docs).
packages=(g++ cmake make libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
          pkg-config g++-multilib clang libclang-rt-dev binutils scdoc man-db dpkg-dev file
          lintian libc6:i386 libstdc++6:i386 graphviz "$@")
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
