#!/usr/bin/env bash
# Renders the example plugins' graph, as plugin-host --dot writes it, to docs/example-graph.svg.
# Graphviz comes from Debian's graphviz package (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
scripts/install-deps.sh
# An existing tree keeps its settings; only plugin-host and the examples are built.
cmake -S . -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target plugin-host example_Config example_Log \
    example_Net example_Http example_Metrics example_Dashboard >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A list of files, so that the registration order, and with it the graph, is the same on
# every machine; the plugins' own lines go to standard output, away from the picture.
"$BUILD_DIR/bin/plugin-host" --key demo --search-path "$PWD/$BUILD_DIR/examples" \
    --files "libConfig.so libDashboard.so libHttp.so libLog.so libMetrics.so libNet.so" \
    --dot "$work/example-graph.dot" demo >/dev/null
dot -Tsvg "$work/example-graph.dot" -o docs/example-graph.svg
echo "wrote docs/example-graph.svg"
