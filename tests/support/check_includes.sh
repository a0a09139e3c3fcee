#!/bin/sh
# The include rule, checked. The link checks (cmake/layers.cmake) prove the same
# arrows for calls; this proves them for headers, which a link never sees (a type,
# an inline function, a constant).
#
# Every top-level folder is declared here with what its files may include:
#   a list of folders   every file in it is judged (whatever its name ends with)
#   *                   anything; its C and C++ files are judged for form only
#   none                it holds no code at all
# A folder that is not declared may not hold code either, so a new layer is declared
# here (and in CMakeLists.txt) before it holds any. Hidden folders and build trees
# (holding CMakeCache.txt) are not looked at.
rules='
server       | server                                            | the core
rooms        | server rooms connectivity                         | a feature: rooms
connectivity | server rooms connectivity                         | a feature: reaching a host
uploads      | server uploads                                    | a feature: log uploads
operator     | server rooms connectivity uploads operator        | the operators tools
wiring       | server rooms connectivity uploads operator wiring | defines the hooks, starts it all
tools        | tools                                             | the client, not the server
cmake        | server                                            | stand-ins for the link checks
tests        | *                                                 | the tests
bench        | *                                                 | the benchmarks
fuzz         | *                                                 | the fuzz harnesses
docs         | none                                              | documents
packaging    | none                                              | the package
'
# Whatever the folder, an include is a fault when it names a project header in
# angle brackets (<rooms/x.h>: project headers are included in quotes), when its
# path holds a "." or ".." part or starts at "/", and when it is not written out
# (#include SOME_MACRO). System headers (<vector>) are not judged.
#
# Prints FILE:LINE (or FOLDER/) for each fault and exits 1; exits 0 when there is none.
# Usage: check_includes.sh [SOURCE_ROOT]
root=${1:-.}
cd "$root" || exit 2

code_names='-name *.h -o -name *.hh -o -name *.hpp -o -name *.hxx -o -name *.h++
 -o -name *.inc -o -name *.inl -o -name *.ipp -o -name *.tpp -o -name *.tcc -o -name *.txx
 -o -name *.c -o -name *.cc -o -name *.cpp -o -name *.cxx -o -name *.c++ -o -name *.C
 -o -name *.ixx -o -name *.cppm -o -name *.ii -o -name *.i'
directive='^[[:space:]]*(#|%:)[[:space:]]*(include|include_next|import)([^[:alnum:]_]|$)'

# The files of FOLDER that are code: a C or C++ name, or any file with an include.
code_in() {
    set -f
    { find "$1" -type f \( $code_names \); grep -rlIE "$directive" "$1"; } 2>/dev/null | sort -u
    set +f
}

# What FOLDER may include, from the table; fails when it is not declared.
declared() {
    printf '%s\n' "$rules" | awk -F'|' -v f="$1" '
        { gsub(/ /, "", $1) } $1 == f { gsub(/^ +| +$/, "", $2); print $2; found = 1 } END { exit !found }'
}

folders=""
for dir in */; do
    dir=${dir%/}
    [ -d "$dir" ] || continue
    [ -f "$dir/CMakeCache.txt" ] && continue
    folders="$folders $dir"
done

list=$(mktemp) || exit 2
trap 'rm -f "$list"' EXIT
faults=$(
    for dir in $folders; do
        kind=$(declared "$dir") || kind=undeclared
        case $kind in
        undeclared | none)
            first=$(code_in "$dir" | head -n 1)
            [ -z "$first" ] && continue
            if [ "$kind" = none ]; then
                echo "$dir/: declared to hold no code, but holds $first"
            else
                echo "$dir/: a folder the layer table does not declare, holding code ($first)"
            fi
            ;;
        \*)
            set -f
            find "$dir" -type f \( $code_names \) >>"$list"
            set +f
            ;;
        *) find "$dir" -type f >>"$list" ;;
        esac
    done
    [ -s "$list" ] || exit 0
    sort "$list" | tr '\n' '\0' | xargs -0 awk -v rules="$rules" -v folders="$folders" '
    BEGIN {
        rows = split(rules, row, "\n")
        for (i = 1; i <= rows; i++) {
            if (split(row[i], field, "|") < 2) continue
            gsub(/^ +| +$/, "", field[1])
            gsub(/^ +| +$/, "", field[2])
            gsub(/ +/, " ", field[2])
            allowed[field[1]] = field[2]
        }
        n = split(folders, each, " ")
        for (i = 1; i <= n; i++) project[each[i]] = 1
    }
    function fault(text) { print FILENAME ":" FNR ": " text }
    $0 ~ /^[ \t]*(#|%:)[ \t]*(include|include_next|import)([^A-Za-z0-9_]|$)/ {
        layer = FILENAME
        sub(/\/.*/, "", layer)
        rest = $0
        sub(/^[ \t]*(#|%:)[ \t]*(include_next|include|import)[ \t]*/, "", rest)
        opener = substr(rest, 1, 1)
        closer = opener == "<" ? ">" : "\""
        end = index(substr(rest, 2), closer)
        if ((opener != "\"" && opener != "<") || end == 0) {
            fault("includes " rest ", which is not written out")
            next
        }
        path = substr(rest, 2, end - 1)
        shown = opener path closer
        first = index(path, "/") ? substr(path, 1, index(path, "/") - 1) : ""
        if (path ~ /^\// || ("/" path "/") ~ /\/\.\.?\//) {
            fault("includes " shown ", a path with \".\" or \"..\" or from \"/\"")
            next
        }
        if (opener == "<") {
            if (first in project)
                fault("includes " shown ", a project header in angle brackets")
            next
        }
        if (first == "") first = layer
        else if (!(first in project)) next
        list = allowed[layer]
        if (list == "*" || index(" " list " ", " " first " ")) next
        fault("includes " shown ", outside what " layer "/ may include (" list ")")
    }' || echo "check_includes.sh: the files could not be read"
)
[ -z "$faults" ] && exit 0
printf '%s\n' "$faults"
exit 1
