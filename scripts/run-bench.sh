#!/usr/bin/env bash
# Benchmarks. Graph: builds the Release tree with benchmarks, runs the in-process sort benchmark
# and plugin-sort against GNU tsort as whole processes, and prints one table with the targets.
# Load: whole loads against a bare readdir + dlopen loop, on x86_64 and on i386, timed and
# counted in instructions under callgrind. Lazy: lazy loads of one group against full loads,
# x86_64 and i386 side by side. Fastload: plugins without global lookups and the cold-start
# prefetch (FastLoadBench), each part run on x86_64 and then at once on i386, so that both
# platforms see the same machine; not part of all.
#
#   scripts/run-bench.sh [graph|load|lazy|fastload|all]   # default all; BUILD_DIR (default
#                                           # build-bench), I386_BUILD_DIR (build-bench-i386),
#                                           # RUNS (5); fastload: FASTLOAD_ROOT, a directory on
#                                           # a disk file system (default in each build tree)
set -euo pipefail
cd "$(dirname "$0")/.."

build32=${I386_BUILD_DIR:-build-bench-i386}

# The Release trees with benchmarks, x86_64 and i386.
configure_both_trees() {
    cmake -S . -B "${BUILD_DIR:-build-bench}" -DCMAKE_BUILD_TYPE=Release \
        -DPLUGINLOADER_BUILD_BENCH=ON >/dev/null
    cmake -S . -B "$build32" -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake \
        -DCMAKE_BUILD_TYPE=Release -DPLUGINLOADER_BUILD_BENCH=ON >/dev/null
}

which=${1:-all}
case $which in graph | load | lazy | fastload | all) ;; *)
    echo "usage: scripts/run-bench.sh [graph|load|lazy|fastload|all]" >&2
    exit 2
    ;;
esac

if [ "$which" = fastload ]; then
    configure_both_trees
    for tree in "${BUILD_DIR:-build-bench}" "$build32"; do
        cmake --build "$tree" -j"$(nproc)" --target FastLoadBench >/dev/null
    done
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    for part in --hooks --prefetch; do
        for tree in "${BUILD_DIR:-build-bench}" "$build32"; do
            echo "== $part: $(file -b "$tree/bin/FastLoadBench" | cut -d, -f1)"
            "$tree/bin/FastLoadBench" "$part" --callgrind --repetitions "${RUNS:-5}" \
                ${FASTLOAD_ROOT:+--root "$FASTLOAD_ROOT"}
            echo
        done
    done
    echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
fi

if [ "$which" = lazy ] || [ "$which" = all ]; then
    configure_both_trees
    out=$(mktemp -d)
    status=0
    for tree in "${BUILD_DIR:-build-bench}" "$build32"; do
        cmake --build "$tree" -j"$(nproc)" --target LazyBench BenchNotedTemplate >/dev/null
        side=$([ "$tree" = "$build32" ] && echo right || echo left)
        file -b "$tree/bin/LazyBench" | cut -d, -f1 >"$out/$side"
        "$tree/bin/LazyBench" "$tree/bench/libNotedTemplate.so" "${RUNS:-5}" >>"$out/$side" ||
            status=1
    done
    echo "== lazy loads: $(head -n 1 "$out/left") | $(head -n 1 "$out/right")"
    paste -d'|' <(tail -n +2 "$out/left") <(tail -n +2 "$out/right" | cut -c31-)
    rm -rf "$out"
    [ "$which" = lazy ] && exit $status
fi

if [ "$which" != graph ]; then
    configure_both_trees
    for tree in "${BUILD_DIR:-build-bench}" "$build32"; do
        cmake --build "$tree" -j"$(nproc)" --target LoadBench BenchPlugin >/dev/null
        echo "== load benchmark: $(file -b "$tree/bin/LoadBench" | cut -d, -f1)"
        "$tree/bin/LoadBench" "$tree/bench/libBenchPlugin.so" 7
        echo
        "$tree/bin/LoadBench" "$tree/bench/libBenchPlugin.so" 3 --callgrind
        echo
    done
    [ "$which" = load ] && exit 0
fi

build=${BUILD_DIR:-build-bench}
runs=${RUNS:-5}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLUGINLOADER_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target GraphSortBench generate-plugins run-timed \
    plugin-sort >/dev/null
bin=$build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo

# In process: newPlugin for every plugin, then topoSort; each benchmark in fresh processes,
# best of RUNS (the pair-scan reference sort once: it takes up to a minute).
best() { # NAME RUNS -> best real time in ms
    local name=$1 count=$2 time best=
    for ((i = 0; i < count; ++i)); do
        time=$("$bin/GraphSortBench" --benchmark_filter="^$name\$" --benchmark_format=csv \
            2>/dev/null | awk -F, 'NR > 1 { print $3 }')
        best=$(awk -v a="$time" -v b="${best:-$time}" 'BEGIN { print (a < b ? a : b) }')
    done
    echo "$best"
}
printf "%-32s %10s\n" "in process: newPlugin + topoSort" "best ms"
declare -A inProcess
while read -r name; do
    case $name in topoSort/*) count=3 ;; *) count=1 ;; esac
    key=${name%%/[imr]*:*} # without the run options
    inProcess[$key]=$(best "$name" "$count")
    printf "%-32s %10.1f\n" "$key" "${inProcess[$key]}"
done < <("$bin/GraphSortBench" --benchmark_list_tests)
echo
awk -v a="${inProcess[topoSort/100000]}" -v b="${inProcess[topoSort/1000000]}" 'BEGIN {
    printf "target: 100,000 plugins in process <= 150 ms: %7.1f ms  %s\n", a,
           (a > 0 && a <= 150) ? "met" : "MISSED";
    printf "target: 1,000,000 <= 15 x 100,000:           %7.1f x   %s\n", b / a,
           (a > 0 && b / a <= 15) ? "met" : "MISSED" }'
echo

# Whole processes on the same graphs: plugin-sort reads the plugin lines, tsort the edges.
# Shapes: random (1 or 2 provided, 0 to 4 required each), wide (10 and 10), chain.
# Times are noisy on a shared machine; the load average is printed before and after.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-18s %14s %10s %7s %16s %10s %7s\n" "plugins" "plugin-sort ms" "tsort ms" "ratio" \
    "plugin-sort MiB" "tsort MiB" "ratio"
verdict=met
for set in 100000:random 1000000:random 100000:wide 100000:chain; do
    count=${set%%:*}
    shape=${set#*:}
    "$bin/generate-plugins" "$count" "$work/plugins.txt" "$work/edges.txt" "$shape"
    "$bin/plugin-sort" "$work/plugins.txt" | wc -l | grep -qx "$count"
    tsort "$work/edges.txt" | wc -l | grep -qx "$count"
    read -r ourBest _ ourKiB < <("$bin/run-timed" "$runs" -- "$bin/plugin-sort" "$work/plugins.txt")
    read -r tsortBest _ tsortKiB < <("$bin/run-timed" "$runs" -- tsort "$work/edges.txt")
    awk -v n="$count $shape" -v a="$ourBest" -v b="$tsortBest" -v m="$ourKiB" -v t="$tsortKiB" 'BEGIN {
        printf "%-18s %14.1f %10.1f %7.2f %16.1f %10.1f %7.2f\n", n, a, b, a / b, m / 1024,
               t / 1024, m / t;
        exit !(a / b <= 0.5 && m / t <= 2) }' || verdict=MISSED
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "target: plugin-sort <= 0.5 x tsort's time, <= 2 x its peak memory: $verdict"
