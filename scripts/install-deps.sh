#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail

# g++-multilib builds the i386 tree (GoogleTest from the googletest sources); clang and its
# runtime libraries build the fuzzers; graphviz renders the plugin graph (tests, docs).
packages=(g++ cmake make libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
          pkg-config g++-multilib clang libclang-rt-dev binutils "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
