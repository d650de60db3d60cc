#!/bin/bash
# Runs the shell blocks of the README and of docs/ as a reader would paste them after the quick
# start, each page in a temporary directory of its own, and compares the outputs they show.
#
#   scripts/check-doc-snippets.sh BUILD_DIR PAGE...
#
# BUILD_DIR is a built tree of this project; it stands for the quick start's build-demo/ (a link
# of that name in each page's directory), and its bin/ is on the PATH, as the quick start leaves
# it. In a page:
#   - a block tagged sh or bash runs, in order, in one shell per page (set -e: a failing command
#     fails the page);
#   - the line `<!-- norun: REASON -->` right before such a block exempts it (a block that
#     installs packages or writes outside the temporary directory; the package stage runs those);
#   - a block whose tag is followed by `file=NAME` is written to NAME before the next block runs,
#     `append=NAME` is added to NAME's end;
#   - a block whose tag is followed by `output` must equal the standard output of the shell
#     block before it;
#   - console and text blocks, and every other tag, are only read.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR PAGE..." >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift

# The page as one script: blocks in order, files written by heredocs, outputs compared.
generate() {
    awk -v page="$1" '
    function flush_file() {
        print "cat " (mode == "append" ? ">>" : ">") " \x27" target "\x27 <<\x27SNIPPET_END_OF_FILE\x27"
        printf "%s", body
        print "SNIPPET_END_OF_FILE"
    }
    BEGIN { inside = 0; norun = 0; n = 0 }
    {
        if (!inside && $0 ~ /^```/) {
            info = substr($0, 4)
            split(info, words, /[ \t]+/)
            tag = words[1]; kind = "read"; target = ""
            for (i = 2; i in words; ++i) {
                if (words[i] ~ /^file=/) { kind = "file"; mode = "write"; target = substr(words[i], 6) }
                else if (words[i] ~ /^append=/) { kind = "file"; mode = "append"; target = substr(words[i], 8) }
                else if (words[i] == "output") kind = "output"
            }
            if (kind == "read" && (tag == "sh" || tag == "bash")) kind = norun ? "read" : "run"
            inside = 1; body = ""; start = NR
            next
        }
        if (inside && $0 ~ /^```[ \t]*$/) {
            inside = 0
            if (kind == "run") {
                ++n
                print "echo \"-- " page ":" start "\" >&2"
                print "snippet_block=" start
                print "{"
                printf "%s", body
                print "} > \"$snippets/out." n "\""
                print "cat \"$snippets/out." n "\""
            } else if (kind == "file") {
                flush_file()
            } else if (kind == "output") {
                print "cat > \"$snippets/expected\" <<\x27SNIPPET_END_OF_OUTPUT\x27"
                printf "%s", body
                print "SNIPPET_END_OF_OUTPUT"
                print "if ! diff -u \"$snippets/expected\" \"$snippets/out." n "\" >&2; then"
                print "    echo \"" page ":" start ": the output differs from the one shown\" >&2; exit 1"
                print "fi"
            }
            norun = 0
            next
        }
        if (inside) { body = body $0 "\n"; next }
        if ($0 ~ /^<!-- norun: .+ -->[ \t]*$/) norun = 1
        else if ($0 !~ /^[ \t]*$/) norun = 0
    }
    END { if (inside) { print "echo \"" page ": a block is not closed\" >&2; exit 1" } }
    ' "$1"
}

failed=0
for page in "$@"; do
    work=$(mktemp -d "${TMPDIR:-/tmp}/doc-snippets.XXXXXX")
    mkdir "$work/run" "$work/snippets"
    ln -s "$build" "$work/run/build-demo"
    generate "$page" > "$work/page.sh"
    # The loader's variables of the caller would change what the commands print.
    if (cd "$work/run" && env -u VORN_TRACE -u FWK_PLUGIN_CTIME_LIMIT -u V9_CURRENT_PACKAGE \
        -u TEST_PLUGIN_JSON_FPATH -u CPP_PLUGIN_LOADING_FROM_DEPS -u V9_MOCK \
        -u PLUGIN_LOADER_GUARD -u PLUGIN_LOADER_LAZY -u PLUGIN_LOADER_PREFETCH \
        PATH="$build/bin:$PATH" snippets="$work/snippets" \
        bash -e -o pipefail "$work/page.sh" > "$work/stdout" 2> "$work/stderr"); then
        echo "$page: every block ran"
    else
        echo "$page: FAILED; its script was:"
        cat -n "$work/page.sh"
        echo "its standard output:"
        cat "$work/stdout"
        echo "its standard error:"
        cat "$work/stderr"
        failed=1
    fi
    rm -rf "$work"
done
exit "$failed"
