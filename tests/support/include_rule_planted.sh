#!/bin/sh
# The include check must fail on an include that breaks the rule, naming its file
# and line: a copy of the tree with one planted core file that includes a feature.
set -u
source_root=$1
check=$source_root/tests/support/check_includes.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for folder in server rooms connectivity uploads operator wiring tools; do
    [ -d "$source_root/$folder" ] && cp -R "$source_root/$folder" "$tree/"
done
"$check" "$tree" >/dev/null || { echo "the copied tree already fails the check"; exit 1; }
printf '#include "server/slots.h"\n\n#include "rooms/rooms.h"\n' > "$tree/server/planted.cpp"
printf '#include "operator/bans.h"\n' > "$tree/tools/planted.h"
output=$("$check" "$tree")
status=$?
echo "$output"
[ $status -eq 1 ] || { echo "expected status 1, got $status"; exit 1; }
echo "$output" | grep -q '^server/planted.cpp:3: includes "rooms/rooms.h"' || { echo "core fault not named"; exit 1; }
echo "$output" | grep -q '^tools/planted.h:1: includes "operator/bans.h"' || { echo "tools fault not named"; exit 1; }
[ "$(echo "$output" | wc -l)" -eq 2 ] || { echo "expected exactly the two planted faults"; exit 1; }
