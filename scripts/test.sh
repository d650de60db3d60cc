#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests x86_64, i386 and the
# x86_64 sanitizer build, runs every fuzzer for a bounded time, builds an installed consumer,
# and builds, installs, uses and removes the Debian packages. Every stage runs; the script
# fails if any of them failed. Each stage configures its tree with the tests on and runs ctest
# with --no-tests=error, so that a stage that tests nothing fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${PLUGINLOADER_JOBS:-$(nproc)}
fuzz_seconds=${PLUGINLOADER_FUZZ_SECONDS:-60}
scripts/install-deps.sh

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Any finding ends the test process with a failure; loaded plugins are never closed, so
# their memory is reachable and not reported as a leak. A failed allocation returns null, as
# it does without the sanitizer, so that the memory exhaustion tests see std::bad_alloc.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=exitcode=23
# A test that needs a privilege it cannot get (another user's files) fails here instead of
# skipping.
export PLUGINLOADER_CI=1

stage_x86_64() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLUGINLOADER_WERROR=ON \
        -DPLUGINLOADER_BUILD_TESTS=ON
    cmake --build build -j"$jobs"
    (cd build && ctest --output-on-failure --no-tests=error -j"$jobs")
}

# The generators (the ctest label "generator": seeded comparisons against the real thing over
# generated cases) run in the x86_64 and i386 Release stages only; the others skip them.

# The i386 trees are configured outside the source tree, one Release and one Debug, so that
# no test's verdict can depend on the tree's place or its build type. The directory is this
# run's own, so that two runs at once (of one checkout or two) never share a tree.
outside=$(mktemp -d "${TMPDIR:-/tmp}/pluginloader-ci.XXXXXX")
# Open to all, as a tree below /tmp is: the tests that drop privileges run its tools.
chmod 755 "$outside"
trap 'rmdir "$outside" 2>/dev/null || true' EXIT

stage_i386() {
    local tree=$outside/i386-release
    rm -rf "$tree"
    cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=Release \
        -DPLUGINLOADER_WERROR=ON -DPLUGINLOADER_BUILD_TESTS=ON
    cmake --build "$tree" -j"$jobs"
    readelf -h "$tree/lib/libPluginLoader.so.0" | grep -q 'Class: *ELF32'
    (cd "$tree" && ctest --output-on-failure --no-tests=error -j"$jobs")
}

stage_i386_debug() {
    local tree=$outside/i386-debug
    rm -rf "$tree"
    cmake -S . -B "$tree" -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=Debug \
        -DPLUGINLOADER_WERROR=ON -DPLUGINLOADER_BUILD_TESTS=ON
    cmake --build "$tree" -j"$jobs"
    (cd "$tree" && ctest --output-on-failure --no-tests=error -j"$jobs" -LE generator)
}

stage_sanitizers() {
    # Warnings are gated by the other stages; GCC warns falsely about sanitized code.
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLUGINLOADER_WERROR=OFF \
        -DPLUGINLOADER_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS="-O1 $sanitize"
    cmake --build build-asan -j"$jobs"
    (cd build-asan && ctest --output-on-failure --no-tests=error -j"$jobs" -LE generator)
}

stage_threads() {
    # The whole suite under ThreadSanitizer: loads of two keys on two threads, registrations
    # from a plugin's own thread, and everything else that must stay race-free.
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPLUGINLOADER_WERROR=OFF \
        -DPLUGINLOADER_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS="-O1 -fsanitize=thread -fno-omit-frame-pointer"
    cmake --build build-tsan -j"$jobs"
    (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1 \
        ctest --output-on-failure --no-tests=error -j"$jobs" -LE generator)
}

stage_fuzz() {
    # The unit tests too, so that clang's sanitizers see them as well as GCC's.
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
        -DPLUGINLOADER_BUILD_TESTS=ON -DPLUGINLOADER_BUILD_FUZZ=ON \
        -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only -fsanitize=fuzzer-no-link $sanitize \
            -fsanitize-ignorelist=$PWD/fuzz/ubsan-ignorelist.txt"
    cmake --build build-fuzz -j"$jobs"
    cmake --build build-fuzz -j"$jobs" --target fuzzers
    (cd build-fuzz && ctest --output-on-failure --no-tests=error -j"$jobs" -LE generator)
    local failed=0 ran=0
    mkdir -p build-fuzz/artifacts build-fuzz/logs
    for seeds in fuzz/corpus/*/; do
        local target
        target=$(basename "$seeds")
        # New inputs go to the first corpus directory, so the seeds in the tree stay as they are.
        mkdir -p "build-fuzz/corpus/$target"
        echo "-- $target: ${fuzz_seconds} s"
        if "build-fuzz/bin/$target" -max_total_time="$fuzz_seconds" -timeout=25 \
            -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
            -artifact_prefix="build-fuzz/artifacts/$target-" \
            "build-fuzz/corpus/$target" "$seeds" >"build-fuzz/logs/$target.log" 2>&1; then
            grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/logs/$target.log" || true
            ran=$((ran + 1))
        else
            echo "$target failed; the end of its log:"
            tail -n 60 "build-fuzz/logs/$target.log"
            failed=1
        fi
    done
    if [ "$ran" -eq 0 ]; then
        echo "no fuzzer ran"
        failed=1
    fi
    return "$failed"
}

stage_consumer() {
    scripts/consumer-test.sh build
}

stage_package() {
    # The packaged trees run their own tests (Debian's hardening flags, the multiarch layout);
    # then the packages are installed into /usr, used and removed again.
    PLUGINLOADER_JOBS=$jobs scripts/package.sh --test
    scripts/package-test.sh
}

# The build trees of each stage. At the end of the run those that the run made are removed, a
# few GB, unless PLUGINLOADER_KEEP_TREES=1; a failed stage's trees stay for a look, and so do the
# fuzzers' findings (build-fuzz/artifacts, corpus and logs). A tree that was there before the run
# is left.
stage_trees() {
    case $1 in
    x86_64 | consumer) echo build ;;
    i386) echo "$outside/i386-release" ;;
    i386_debug) echo "$outside/i386-debug" ;;
    sanitizers) echo build-asan ;;
    threads) echo build-tsan ;;
    fuzz) echo build-fuzz ;;
    package) printf '%s\n' build-pkg-amd64 build-pkg-i386 ;;
    esac
}
stages=${PLUGINLOADER_STAGES:-x86_64 i386 i386_debug sanitizers threads fuzz consumer package}
all_trees() {
    local stage
    for stage in $stages; do
        stage_trees "$stage"
    done | awk '!seen[$0]++'
}
declare -A before=()
while IFS= read -r tree; do
    [ ! -e "$tree" ] || before[$tree]=1
done < <(all_trees)

remove_trees() {
    local removed=() kept=() found=() tree stage
    local -A failing=()
    for stage in "${failed[@]}"; do
        while IFS= read -r tree; do
            failing[$tree]=1
        done < <(stage_trees "$stage")
    done
    while IFS= read -r tree; do
        if [ ! -e "$tree" ]; then
            continue
        elif [ -n "${before[$tree]:-}" ]; then
            found+=("$tree")
        elif [ "${PLUGINLOADER_KEEP_TREES:-0}" = 1 ] || [ -n "${failing[$tree]:-}" ]; then
            kept+=("$tree")
        elif [ "$tree" = build-fuzz ]; then
            find build-fuzz -mindepth 1 -maxdepth 1 ! -name artifacts ! -name corpus \
                ! -name logs -exec rm -rf {} +
            removed+=("build-fuzz (all but artifacts, corpus and logs)")
        else
            rm -rf "$tree"
            removed+=("$tree")
        fi
    done < <(all_trees)
    [ ${#removed[@]} -eq 0 ] || echo "build trees removed: ${removed[*]}"
    [ ${#kept[@]} -eq 0 ] || echo "build trees kept: ${kept[*]}"
    [ ${#found[@]} -eq 0 ] || echo "build trees left as the run found them: ${found[*]}"
}

failed=()
for stage in $stages; do
    echo "== $stage"
    # A subshell, so that a failing command ends its stage and not the whole run; -e holds in
    # it only outside a condition, hence no "if" around it.
    started=$SECONDS
    set +e
    (set -e; "stage_$stage")
    status=$?
    set -e
    if [ "$status" -ne 0 ]; then
        echo "== $stage: FAILED after $((SECONDS - started)) s"
        failed+=("$stage")
    else
        echo "== $stage: passed in $((SECONDS - started)) s"
    fi
done

remove_trees
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed stages: ${failed[*]}"
    exit 1
fi
echo "all stages passed"
