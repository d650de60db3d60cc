#!/usr/bin/env bash
# The demo: builds the library and loads the example plugins through plugin-host.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLUGINLOADER_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

echo "== loading the example plugins (groups core and services) in dependency order"
build/bin/plugin-host --key demo --search-path "$PWD/build/examples" --order demo "$@"
