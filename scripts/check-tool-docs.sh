#!/bin/bash
# Checks that a tool's --help, its man page and its pages in docs/ name the same options,
# environment variables and warning kinds.
#
#   scripts/check-tool-docs.sh TOOL_BINARY MAN_SOURCE DOC_PAGE... [-- KIND...]
#
# Options are the --names of the help's option list (lines beginning "  --"); each must be
# described in the man page (a "*--name*" entry) and named in the first page, and neither may
# describe an option the help does not list. Environment variables are the names of the help's
# environment list (lines beginning with two blanks and a capital); each must be named in the
# man page and in one of the pages. Each KIND that one of the three names must be named by all.
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 TOOL_BINARY MAN_SOURCE DOC_PAGE... [-- KIND...]" >&2
    exit 2
fi
tool=$1
man=$2
shift 2
pages=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    pages+=("$1")
    shift
done
[ $# -gt 0 ] && shift
kinds=("$@")
name=$(basename "$tool")
help=$("$tool" --help)
problems=()

helpOptions=$(printf '%s\n' "$help" | grep -oE '^  --[a-z][a-z-]*' | sed 's/^  //' | sort -u || true)
manOptions=$(grep -E '^\*--[a-z]' "$man" | grep -oE '\*--[a-z][a-z-]*\*' | tr -d '*' | sort -u || true)
pageOptions=$(grep -ohE -- '--[a-z][a-z-]*' "${pages[0]}" | sort -u || true)
for option in $helpOptions; do
    grep -qxF -- "$option" <<<"$manOptions" || problems+=("$man does not describe $option")
    grep -qxF -- "$option" <<<"$pageOptions" || problems+=("${pages[0]} does not name $option")
done
for option in $manOptions; do
    grep -qxF -- "$option" <<<"$helpOptions" ||
        problems+=("$man describes $option, which $name --help does not list")
done

variables=$(printf '%s\n' "$help" | grep -oE '^  [A-Z][A-Z0-9_]{3,}' | sed 's/^  //' | sort -u || true)
for variable in $variables; do
    grep -qw -- "$variable" "$man" || problems+=("$man does not name $variable")
    grep -qw -- "$variable" "${pages[@]}" || problems+=("no page of ${pages[*]} names $variable")
done

for kind in "${kinds[@]}"; do
    named=0
    for source in help "$man" "${pages[0]}"; do
        if [ "$source" = help ]; then
            grep -qw -- "$kind" <<<"$help" && named=$((named + 1))
        else
            grep -qw -- "$kind" "$source" && named=$((named + 1))
        fi
    done
    if [ "$named" -ne 0 ] && [ "$named" -ne 3 ]; then
        problems+=("the warning kind $kind is named by $named of $name --help, $man, ${pages[0]}")
    fi
done

if [ ${#problems[@]} -gt 0 ]; then
    printf '%s\n' "${problems[@]}"
    exit 1
fi
echo "$name: --help, $(basename "$man") and $(basename "${pages[0]}") agree"
