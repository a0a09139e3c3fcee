#!/bin/sh
# Each way of reaching past the layer rule is caught, by the include check or by the
# link checks: a copy of the tree, configured once, gets one planted fault at a time,
# and only the check it concerns is run (the include check, or the one layer's link
# check). Bounded: eight plants, each one build of one target.
# Usage: layers_planted.sh SOURCE_ROOT [JOBS]
set -u
source_root=$1
jobs=${2:-4}
cmake=${CMAKE:-cmake}
check=$source_root/tests/support/check_includes.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
build=$work/build
mkdir -p "$tree/tests"
cp "$source_root/CMakeLists.txt" "$tree/"
for folder in cmake server rooms connectivity uploads operator wiring tools; do
    [ -d "$source_root/$folder" ] && cp -R "$source_root/$folder" "$tree/"
done
cp -R "$source_root/tests/support" "$tree/tests/"  # the harness library CMakeLists.txt names

fail() { echo "FAIL: $*"; exit 1; }

"$check" "$tree" || fail "the copied tree already fails the include check"
# Unoptimised: the link checks judge the same symbols, and the copy builds faster.
"$cmake" -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQORN_TESTS=OFF >"$work/configure.txt" 2>&1 ||
    { cat "$work/configure.txt"; fail "the copy does not configure"; }
"$cmake" --build "$build" -j "$jobs" --target qorn_link_checks >"$work/build.txt" 2>&1 ||
    { tail -n 30 "$work/build.txt"; fail "the copy's link checks fail before any plant"; }

# plant NAME FILE TEXT: writes TEXT (printf format) into FILE of the copy.
plant() {
    mkdir -p "$(dirname "$tree/$2")"
    # shellcheck disable=SC2059
    printf "$3" >"$tree/$2"
    planted=$2
    echo "planted $1: $2"
}
unplant() {
    rm -f "$tree/$planted"
    rmdir "$(dirname "$tree/$planted")" 2>/dev/null || true
}
# by_check EXPECTED: the include check fails and prints the line EXPECTED.
by_check() {
    output=$("$check" "$tree")
    status=$?
    [ $status -eq 1 ] || { echo "$output"; fail "include check status $status, expected 1"; }
    printf '%s\n' "$output" | grep -qxF "$1" || { echo "$output"; fail "not named: $1"; }
    unplant
}
# by_link TARGET SYMBOL: the include check passes, and building TARGET fails on an
# undefined reference to SYMBOL.
by_link() {
    "$check" "$tree" >/dev/null || fail "the include check sees a plant it cannot see"
    if "$cmake" --build "$build" -j "$jobs" --target "$1" >"$work/build.txt" 2>&1; then
        fail "$1 links with $planted planted"
    fi
    grep -q "undefined reference to .$2" "$work/build.txt" ||
        { tail -n 30 "$work/build.txt"; fail "$1 failed, but not on $2"; }
    unplant
}

plant "an include in angle brackets" server/planted.cpp '#include <rooms/rooms.h>\n'
by_check 'server/planted.cpp:1: includes <rooms/rooms.h>, a project header in angle brackets'

plant "a path through \"..\"" server/planted.cpp '#include "server/slots.h"\n#include "server/../rooms/rooms.h"\n'
by_check 'server/planted.cpp:2: includes "server/../rooms/rooms.h", a path with "." or ".." or from "/"'

plant "a macro include" server/planted.cpp '#define PLANTED "rooms/rooms.h"\n#include PLANTED\n'
by_check 'server/planted.cpp:2: includes PLANTED, which is not written out'

plant "a .hpp file" rooms/planted.hpp '#pragma once\n#include "uploads/log_store.h"\n'
by_check 'rooms/planted.hpp:2: includes "uploads/log_store.h", outside what rooms/ may include (server rooms connectivity)'

plant "an .inc file" server/planted.inc '#include "operator/bans.h"\n'
by_check 'server/planted.inc:1: includes "operator/bans.h", outside what server/ may include (server)'

plant "a bare declaration in a feature" rooms/planted.cpp \
    'bool storeWritable();\nbool plantedStoreCall() { return storeWritable(); }\n'
by_link qorn_rooms_connectivity_link_check 'storeWritable()'

plant "a bare declaration in the core" server/planted.cpp \
    'void noteAddressWrongPassword(int index);\nvoid plantedRoomCall() { noteAddressWrongPassword(0); }\n'
by_link qorn_core_link_check 'noteAddressWrongPassword(int)'

plant "a new top-level folder" extras/planted.cpp '#include "server/slots.h"\n'
by_check 'extras/: a folder the layer table does not declare, holding code (extras/planted.cpp)'

# With every plant gone the copy passes again: each fault above was the plant's.
"$check" "$tree" >/dev/null || fail "the include check still fails after the plants"
"$cmake" --build "$build" -j "$jobs" --target qorn_link_checks >"$work/build.txt" 2>&1 ||
    { tail -n 30 "$work/build.txt"; fail "the link checks still fail after the plants"; }
echo "every plant caught"
