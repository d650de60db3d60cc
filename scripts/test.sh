#!/usr/bin/env bash
# The whole test suite: installs what is missing, configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/install-deps.sh

echo "== x86_64"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLUGINLOADER_WERROR=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")
