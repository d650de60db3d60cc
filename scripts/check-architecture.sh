#!/bin/bash
# Checks that docs/architecture.md names every folder and file of the library and the tools,
# every test file, fixture and test support file, every fuzzer and every bench program, and
# that every source file it names is in the tree.
#
#   scripts/check-architecture.sh SOURCE_DIR
#
# A name counts when it stands in backquotes on the page, alone or as the last part of a path,
# with or without its extension; "Name.{h,cpp}" names both files and "Name-*.symbols" every
# file it matches. A folder counts as "folder/".
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 SOURCE_DIR" >&2
    exit 2
fi
root=$1
page=$root/docs/architecture.md
cd "$root"

# The page's names: each backquoted text outside the fenced blocks, its brace group expanded.
mapfile -t names < <(awk '/^```/ { fenced = !fenced; next } !fenced' "$page" | tr '\n' ' ' |
    grep -o '`[^`]*`' | tr -d '`' | awk '
    match($0, /\{[^}]*\}/) {
        head = substr($0, 1, RSTART - 1)
        tail = substr($0, RSTART + RLENGTH)
        count = split(substr($0, RSTART + 1, RLENGTH - 2), parts, ",")
        for (i = 1; i <= count; ++i)
            print head parts[i] tail
        next
    }
    { print }' | sort -u)
declare -A named=()
globs=()
for name in "${names[@]}"; do
    [ -n "$name" ] || continue
    named[$name]=1
    [ -n "${name##*/}" ] && named[${name##*/}]=1
    if [[ $name == */ ]]; then
        folder=${name%/}
        named[${folder##*/}/]=1
    fi
    [[ $name == *\** ]] && globs+=("$name")
done

problems=()
isNamed() {
    local file=$1 base=${1##*/}
    [[ -n ${named[$base]:-} || -n ${named[${base%.*}]:-} || -n ${named[$file]:-} ]] && return 0
    local glob
    for glob in "${globs[@]}"; do
        # A pattern with a folder matches in that folder only; one without, in any.
        if [[ $glob == */* ]]; then
            [[ ${file%/*} == "${glob%/*}" && $base == ${glob##*/} ]] && return 0
        else
            # shellcheck disable=SC2053
            [[ $base == $glob ]] && return 0
        fi
    done
    return 1
}

# The files: the library, the tokenizer, the tools, the tests and their fixtures and support,
# the fuzzers and the benches; not the build files of a folder, corpora or data.
mapfile -t files < <(
    {
        find Orto/PluginLoader tokenizer tools -type f ! -name CMakeLists.txt
        find tests -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cmake' \)
        find tests/support tests/plugins -maxdepth 1 -type f ! -name CMakeLists.txt
        find fuzz bench -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.h' \)
    } | sort)
for file in "${files[@]}"; do
    isNamed "$file" || problems+=("the page does not name $file")
done

# The folders of the library, and those of the tests.
for folder in $(find Orto/PluginLoader -mindepth 1 -maxdepth 1 -type d | sort) tests/support \
    tests/plugins tests/consumer tests/data fuzz bench; do
    [[ -n ${named[${folder##*/}/]:-} || -n ${named[$folder/]:-} ]] ||
        problems+=("the page does not name the folder $folder/")
done

# Every source file the page names is in the tree.
declare -A present=()
while IFS= read -r file; do
    present[${file##*/}]=1
done < <(git ls-files 2>/dev/null || find . -type f)
for file in "${files[@]}"; do
    present[${file##*/}]=1
done
for name in "${names[@]}"; do
    [[ $name =~ ^[A-Za-z0-9_./-]+\.(cpp|h|inc|map|symbols)$ ]] || continue
    [[ -n ${present[${name##*/}]:-} ]] || problems+=("the page names $name, which is not in the tree")
done

if [ ${#problems[@]} -ne 0 ]; then
    printf '%s\n' "${problems[@]}"
    echo "docs/architecture.md is out of date: ${#problems[@]} problems" >&2
    exit 1
fi
echo "docs/architecture.md names all ${#files[@]} files"
