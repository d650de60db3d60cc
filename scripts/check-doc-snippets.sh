#!/bin/bash
# Runs the blocks of the README, of docs/ and of bench/README.md as a reader would paste them
# after the quick start, each page in a temporary directory of its own, compares the outputs
# they show, and says page by page what it checked.
#
#   scripts/check-doc-snippets.sh BUILD_DIR PAGE...
#
# BUILD_DIR is a built tree of this project; it stands for the quick start's build-demo/ (a link
# of that name in each page's directory, which stands for the repository's root), and its bin/
# is on the PATH, as the quick start leaves it. Every block of a page has one class, given by
# the words after its language tag:
#   - run: a block tagged sh or bash runs, in order, in one shell per page (set -e: a failing
#     command fails the page). A block tagged console runs too: each line beginning "$ " (and
#     the lines that continue it with a trailing backslash) is a command, whose status is not
#     checked, and the lines after it are its standard output; a command with nothing after it
#     at the block's end leaves its output to an output block that follows. A cpp block tagged
#     `run` is a complete program: it is built against an installed copy of BUILD_DIR and run,
#     and must end with status 0, or N with `status=N`.
#     The line `<!-- norun: REASON -->` right before a run block exempts it (a block that
#     installs packages, writes outside the temporary directory or takes minutes), and the
#     line `<!-- snippets: norun REASON -->` every run block after it;
#   - file: `file=NAME` writes the block to NAME before the next block runs, `append=NAME` adds
#     it to NAME's end;
#   - output: `output` must equal the standard output of the run block (or of the last command
#     of the console block) before it; `output stderr`, its standard error;
#   - fragment: `fragment` is shown only (an excerpt, a layout, a figure of a measurement); a
#     block of commands is never one, it is exempted by a norun line with its reason.
# A block of any other tag without a class fails the page, and so does a cpp fragment or a cpp
# block without a class that defines main: a complete program is built and run.
# The word `any-order` after `output` or `console` compares the lines as sorted, for outputs in
# the order a directory lists its files.
#
# Before a comparison both sides are normalised, and only in what varies from run to run:
#   - the page's directory is written /tmp/newcomer, BUILD_DIR /tmp/newcomer/build-demo;
#   - a mktemp name (tmp.XXXXXXXXXX) is written with those ten X;
#   - a decimal number (a time, a share, a change time; not a version such as 0.1.0) is
#     written #, with the blanks before it as one, so that column widths do not count;
#   - "pid N" is written "pid #";
#   - a source line in a trace (FILE.cpp:123) is written FILE.cpp:LINE, since it moves with
#     every edit of the sources.
# The line `<!-- snippets: after PAGE -->` in a page runs PAGE's blocks first in the same shell
# (uncounted), so that the page goes on where PAGE leaves the reader: in its directory, with
# its files.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR PAGE..." >&2
    exit 2
fi
build=$(cd "$1" && pwd -P)
shift
root=$(cd "$(dirname "$0")/.." && pwd)

# One page's blocks as script lines; COUNTED=0 for a page that only sets the scene.
generate() {
    awk -v page="$1" -v counted="$2" '
    function quoted(text) { gsub(/\x27/, "\x27\\\x27\x27", text); return "\x27" text "\x27" }
    function heredoc(target, text) {
        print "cat " target " <<\x27SNIPPET_END_OF_TEXT\x27"
        printf "%s", text
        print "SNIPPET_END_OF_TEXT"
    }
    function fail(message) {
        print "echo " quoted(page ":" start ": " message) " >&2; exit 1"
        failed = 1
    }
    function run_label() { return quoted(page ":" start) }
    function compare(expected, stream, order) {
        heredoc("> \"$snippets/expected\"", expected)
        print "snippet_compare " run_label() " \"$snippets/expected\" \"$snippets/" stream "." n \
            "\" " order
        if (counted) ++compared
    }
    # A command of a console block, and the output shown after it.
    function console_command(command, shown, has_shown) {
        ++n
        if (command ~ /^[ \t]*\n$/) command = ":\n"
        print "echo \"-- " page ":" start "\" >&2"
        print "{"
        printf "%s", command
        print "} > \"$snippets/out." n "\" 2> \"$snippets/err." n "\" || true"
        print "cat \"$snippets/err." n "\" >&2"
        if (has_shown) compare(shown, "out", order)
    }
    function console_block(text,    lines, count, i, command, shown, has_shown, open, line) {
        count = split(text, lines, "\n")
        command = ""; shown = ""; has_shown = 0; open = 0
        for (i = 1; i < count; ++i) {
            line = lines[i]
            if (open) {
                command = command line "\n"
                open = line ~ /\\$/
            } else if (line ~ /^\$( |$)/) {
                if (command != "") console_command(command, shown, 1)
                command = substr(line, 3) "\n"; shown = ""; has_shown = 0
                open = line ~ /\\$/
            } else if (command != "") {
                shown = shown line "\n"; has_shown = 1
            } else {
                fail("a console block must begin with a command (\"$ \")")
                return
            }
        }
        if (command != "") console_command(command, shown, has_shown)
        if (counted) ++ran
    }
    function program_block(text) {
        ++n
        print "echo \"-- " page ":" start "\" >&2"
        heredoc("> \"$snippets/program." n ".cpp\"", text)
        print "snippet_build \"$snippets/program." n ".cpp\" \"$snippets/program." n "\""
        print "snippet_status=0"
        print "\"$snippets/program." n "\" > \"$snippets/out." n "\" 2> \"$snippets/err." n \
            "\" || snippet_status=$?"
        print "cat \"$snippets/out." n "\"; cat \"$snippets/err." n "\" >&2"
        print "if [ \"$snippet_status\" -ne " status " ]; then"
        print "    echo " quoted(page ":" start ": the program ended with status ") \
            "\"$snippet_status\"" quoted(", not " status) " >&2; exit 1"
        print "fi"
        if (counted) ++programs
    }
    function shell_block(text) {
        ++n
        print "echo \"-- " page ":" start "\" >&2"
        print "snippet_err=\"$snippets/err." n "\""
        print "{"
        printf "%s", text
        print "} > \"$snippets/out." n "\" 2> \"$snippet_err\""
        print "snippet_err=; cat \"$snippets/out." n "\"; cat \"$snippets/err." n "\" >&2"
        if (counted) ++ran
    }
    function finish_block(    program) {
        program = tag ~ /^(cpp|c\+\+)$/ && body ~ /(^|\n)[ \t]*int[ \t]+main[ \t]*\(/
        if (class == "" && (tag == "sh" || tag == "bash" || tag == "console")) class = "run"
        if (class == "") {
            fail("the block has no class: tag it run, file=NAME, output or fragment")
        } else if (class == "fragment" && (tag == "sh" || tag == "bash" || tag == "console")) {
            fail("a command block is not a fragment: say why it does not run in a line" \
                 " <!-- norun: REASON --> before it")
        } else if (program && class != "run" && class != "file") {
            fail("the block is a complete program: tag it run (built and run) or file=NAME")
        } else if (class == "run" && norun) {
            if (counted) ++exempt
        } else if (class == "run") {
            if (tag == "console") console_block(body)
            else if (tag == "sh" || tag == "bash") shell_block(body)
            else if (program) program_block(body)
            else fail("only sh, bash, console and complete cpp programs run")
        } else if (class == "file") {
            heredoc((mode == "append" ? ">> " : "> ") quoted(target), body)
            if (counted) ++files
        } else if (class == "output") {
            if (n == 0) fail("an output block needs a run block before it")
            else compare(body, stream, order)
        } else if (counted) {
            ++fragments
        }
    }
    function item(list, count, one, many) {
        if (!count) return list
        return list (list == "" ? "" : ", ") count " " (count == 1 ? one : many)
    }
    BEGIN {
        inside = 0; norun = 0; norun_page = 0; n = 0; failed = 0
        ran = 0; programs = 0; compared = 0; files = 0; exempt = 0; fragments = 0
    }
    {
        if (!inside && $0 ~ /^```/) {
            split(substr($0, 4), words, /[ \t]+/)
            tag = words[1]; class = ""; target = ""; stream = "out"; order = "in-order"
            status = 0
            for (i = 2; i in words; ++i) {
                word = words[i]
                if (word ~ /^(file|append)=./) {
                    class = "file"; mode = word ~ /^file/ ? "write" : "append"
                    target = substr(word, index(word, "=") + 1)
                } else if (word == "output" || word == "fragment" || word == "run") class = word
                else if (words[i] == "stderr") stream = "err"
                else if (words[i] == "any-order") order = "any-order"
                else if (words[i] ~ /^status=[0-9]+$/) status = substr(words[i], 8)
            }
            inside = 1; body = ""; start = FNR
            next
        }
        if (inside && $0 ~ /^```[ \t]*$/) {
            inside = 0
            finish_block()
            norun = 0
            next
        }
        if (inside) { body = body $0 "\n"; next }
        if ($0 ~ /^<!-- norun: .+ -->[ \t]*$/) norun = 1
        else if ($0 ~ /^<!-- snippets: norun .+ -->[ \t]*$/) norun_page = 1
        else if ($0 !~ /^[ \t]*$/) norun = 0
        if (norun_page) norun = 1
    }
    END {
        if (inside) { start = FNR; fail("a block is not closed") }
        if (!counted || failed) exit
        summary = ""
        summary = item(summary, ran, "block run", "blocks run")
        summary = item(summary, programs, "program built and run", "programs built and run")
        summary = item(summary, compared, "output compared", "outputs compared")
        summary = item(summary, files, "file written", "files written")
        if (summary == "") summary = "nothing run or compared"
        summary = item(summary, exempt, "block not run (norun)", "blocks not run (norun)")
        summary = item(summary, fragments, "fragment shown only", "fragments shown only")
        print "echo " quoted(summary) " > \"$snippets/summary\""
    }
    ' "$1"
}

# What the generated script calls.
prologue() {
    cat <<'EOF'
# A block that fails ends the script: its standard error is shown all the same.
trap 'if [ -n "${snippet_err:-}" ]; then cat "$snippet_err" >&2; fi' EXIT
snippet_normalise() {
    perl -pe '
        s/\Q$ENV{snippet_build}\E/\/tmp\/newcomer\/build-demo/g;
        s/\Q$ENV{snippet_run}\E/\/tmp\/newcomer/g;
        s/\btmp\.[A-Za-z0-9]{10}\b/tmp.XXXXXXXXXX/g;
        s/[ \t]*(?<![\w.])\d+\.\d+(?![\d.])/ #/g;
        s/^ #/#/;
        s/\bpid \d+/pid #/g;
        s/\b([\w-]+\.(?:cpp|h)):\d+\b/$1:LINE/g;
    ' "$1"
}
snippet_compare() {
    snippet_normalise "$2" > "$snippets/expected.normal"
    snippet_normalise "$3" > "$snippets/actual.normal"
    if [ "$4" = any-order ]; then
        LC_ALL=C sort -o "$snippets/expected.normal" "$snippets/expected.normal"
        LC_ALL=C sort -o "$snippets/actual.normal" "$snippets/actual.normal"
    fi
    if ! diff -u "$snippets/expected.normal" "$snippets/actual.normal" >&2; then
        echo "$1: the output differs from the one shown (normalised, - shown, + printed)" >&2
        exit 1
    fi
}
snippet_build() {
    if [ ! -d "$snippets/prefix" ]; then
        cmake --install "$snippet_build" --prefix "$snippets/prefix" > /dev/null
    fi
    local pc
    pc=$(dirname "$(find "$snippets/prefix" -name PluginLoader.pc | head -n 1)")
    # shellcheck disable=SC2046 # the flags are words
    g++ -std=c++17 "$1" -o "$2" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs PluginLoader) \
        -Wl,-rpath,"$snippets/prefix/lib"
}
EOF
}

failed=0
for page in "$@"; do
    name=${page#"$root"/}
    # Its physical path, so that $PWD and the paths the tools resolve agree.
    work=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/doc-snippets.XXXXXX")" && pwd -P)
    mkdir "$work/run" "$work/snippets"
    ln -s "$build" "$work/run/build-demo"
    {
        prologue
        after=$(sed -n 's/^<!-- snippets: after \([^ ]*\) -->[ \t]*$/\1/p' "$page" | head -n 1)
        [ -z "$after" ] || generate "$(dirname "$page")/$after" 0
        generate "$page" 1
    } > "$work/page.sh"
    # The loader's variables of the caller would change what the commands print.
    if (cd "$work/run" && env -u VORN_TRACE -u FWK_PLUGIN_CTIME_LIMIT -u V9_CURRENT_PACKAGE \
        -u TEST_PLUGIN_JSON_FPATH -u CPP_PLUGIN_LOADING_FROM_DEPS -u V9_MOCK \
        -u PLUGIN_LOADER_GUARD -u PLUGIN_LOADER_LAZY -u PLUGIN_LOADER_PREFETCH \
        -u PLUGIN_LOADER_GUARD_CACHE -u PLUGIN_LOADER_METADATA_CACHE -u GLIBC_TUNABLES \
        PATH="$build/bin:$PATH" snippets="$work/snippets" snippet_build="$build" \
        snippet_run="$work/run" XDG_CACHE_HOME="$work/cache" \
        bash -e -o pipefail "$work/page.sh" < /dev/null > "$work/stdout" 2> "$work/stderr") &&
        [ -f "$work/snippets/summary" ]; then
        echo "$name: $(cat "$work/snippets/summary")"
    else
        echo "$name: FAILED; its script was:"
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
