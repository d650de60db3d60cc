#!/bin/bash
# Checks that no source file is over 800 lines and no function 150 lines or more, and names
# the files over 600 lines and the functions over 80, which want splitting next.
#
#   scripts/check-sizes.sh DIR...
#
# Reads every .h, .cpp and .inc below each DIR. A function runs from the line of its body's
# opening brace to the line of its closing one; a lambda or local class counts as part of the
# function that holds it. Braces in comments, strings, character literals, preprocessor lines
# and member initialisers of a constructor are not counted.
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: $0 DIR..." >&2
    exit 2
fi
fileBar=800 fileAim=600 functionBar=150 functionAim=80

mapfile -t sources < <(find "$@" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) | sort)
if [ ${#sources[@]} -eq 0 ]; then
    echo "no source under $*" >&2
    exit 2
fi

awk -v q="'" -v fileBar=$fileBar -v fileAim=$fileAim -v functionBar=$functionBar \
    -v functionAim=$functionAim '
# Fails from `failing` lines on; names what is over `aim`.
function report(kind, where, lines, failing, aim, bar) {
    if (lines >= failing) {
        printf "%s: %s is %d lines; the bar is %s\n", where, kind, lines, bar
        failed = 1
    } else if (lines > aim)
        printf "%s: %s is %d lines, over %d\n", where, kind, lines, aim
}
function nameOf(text,    head, words, count) {
    head = text
    sub(/\(.*/, "", head)
    if (head ~ /\][ \t]*$/ || head ~ /\[[^\]]*\][ \t]*$/)
        return "a lambda"
    gsub(/[^A-Za-z0-9_:~<>]+/, " ", head)
    count = split(head, words, " ")
    return count ? words[count] : "a function"
}
function endFile() {
    if (FNR_last)
        report("the file", file, FNR_last, fileBar + 1, fileAim, fileBar " lines")
}
FNR == 1 {
    endFile()
    file = FILENAME
    inComment = 0; macro = 0; depth = 0; fnDepth = 0; initDepth = 0; stmt = ""
}
{
    FNR_last = FNR
    line = $0
    if (macro) {
        macro = line ~ /\\$/
        next
    }
    if (!inComment && line ~ /^[ \t]*#/) {
        macro = line ~ /\\$/
        next
    }
    # Comments, strings and character literals, left to right.
    out = ""
    while (line != "") {
        if (inComment) {
            at = index(line, "*/")
            if (!at) { line = ""; break }
            line = substr(line, at + 2); inComment = 0; continue
        }
        if (!match(line, "/[*]|//|\"|" q)) { out = out line; break }
        out = out substr(line, 1, RSTART - 1)
        token = substr(line, RSTART, RLENGTH)
        line = substr(line, RSTART + RLENGTH)
        if (token == "//") { line = ""; break }
        if (token == "/*") { inComment = 1; continue }
        if (token == q && out ~ /[0-9A-Fa-f]$/ && line ~ /^[0-9A-Fa-f]/) {
            out = out "0"; continue # a digit separator
        }
        # Skip to the closing quote, past escapes.
        while (line != "") {
            c = substr(line, 1, 1)
            if (c == "\\") { line = substr(line, 3); continue }
            line = substr(line, 2)
            if (c == token) break
        }
        out = out token token
    }
    n = length(out)
    for (i = 1; i <= n; ++i) {
        c = substr(out, i, 1)
        if (c == "{") {
            if (fnDepth) { ++fnDepth; continue }
            if (initDepth || (stmt ~ /\)[^;]*[^:]:[^:]/ && stmt ~ /[A-Za-z0-9_>][ \t]*$/ &&
                              stmt !~ /\)[ \t]*(const|noexcept|override|final|[ \t])*$/)) {
                ++initDepth; stmt = stmt c; continue # a member initialiser of a constructor
            }
            head = stmt
            sub(/^[ \t]*template[ \t]*<[^>]*>[ \t]*/, "", head)
            if (head ~ /\(/ && head !~ /^[ \t]*(class|struct|union|enum|namespace)([^A-Za-z0-9_]|$)/ &&
                head !~ /=[ \t]*$/) {
                fnDepth = 1; fnStart = FNR; fnName = nameOf(head)
            } else
                ++depth
            stmt = ""
        } else if (c == "}") {
            if (fnDepth) {
                if (--fnDepth == 0) {
                    report("function " fnName, file ":" fnStart, FNR - fnStart + 1,
                           functionBar, functionAim, "under " functionBar " lines")
                    stmt = ""
                }
            } else if (initDepth) {
                --initDepth; stmt = stmt c
            } else {
                if (depth) --depth
                stmt = ""
            }
        } else if (!fnDepth) {
            if (c == ";" && !initDepth) stmt = ""
            else stmt = stmt c
        }
    }
    if (!fnDepth) stmt = stmt " "
}
END {
    endFile()
    exit failed
}' "${sources[@]}"
