#!/usr/bin/env bash
# The demo: builds the library in build-demo/ (a tree of its own, without the tests) and loads
# the example plugins through plugin-host.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=Release -DPLUGINLOADER_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"${PLUGINLOADER_JOBS:-$(nproc)}" >/dev/null

echo "== loading the example plugins (groups core and services) in dependency order"
build-demo/bin/plugin-host --key demo --search-path "$PWD/build-demo/examples" --order demo "$@"
