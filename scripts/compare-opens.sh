#!/usr/bin/env bash
# Sets plugin-inspect's prediction of dlopen(RTLD_NOW | RTLD_GLOBAL) against the real dynamic
# linker over every shared library file of this machine, each in a fresh child process:
#   scripts/compare-opens.sh [BUILD_DIR]      (default: build; JOBS=N parts side by side)
# Prints each disagreement and each library whose own initialisers end the child, then the
# counts; exits 1 when any prediction disagrees.
set -euo pipefail
build=${1:-build}
tool="$build/bin/open-compare"
[ -x "$tool" ] || { echo "compare-opens: $tool is not built" >&2; exit 2; }
jobs=${JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find /usr/lib /usr/lib32 /usr/libx32 /usr/local/lib /opt -xdev -type f \
     \( -name '*.so' -o -name '*.so.*' \) 2>/dev/null | grep -v '\.debug$' | sort -u > "$work/list"
for ((k = 0; k < jobs; k++)); do
    "$tool" --shard "$k/$jobs" --list "$work/list" > "$work/out.$k" 2>&1 &
done
status=0
wait || status=1
cat "$work"/out.* | grep -E '^(disagreement|ended the child|absent): ' || true
cat "$work"/out.* | awk '
    / files: / { files += $1; open += $3; fail += $5; ended += $7; absent += $11; dis += $13 }
    /^  [a-z-]+: [0-9]+$/ { sub(":", "", $1); count[$1] += $2 }
    END {
        printf "%d files: %d open, %d fail, %d end the child, %d absent; %d disagreements\n",
               files, open, fail, ended, absent, dis
        for (c in count) printf "  %s: %d\n", c, count[c]
    }'
exit $status
