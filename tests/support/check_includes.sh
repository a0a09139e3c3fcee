#!/bin/sh
# The include rule, checked: each folder includes only the layers beneath it.
#   server/                            server/ (the core)
#   rooms/ connectivity/ uploads/      the core and each other (the features)
#   operator/                          the core, the features and itself
#   wiring/                            anything
#   tools/                             tools/ only (the client is not the server)
# System headers (<...>) are not judged. Prints FILE:LINE for each include that
# breaks the rule and exits 1; exits 0 when there is none.
# Usage: check_includes.sh [SOURCE_ROOT]
root=${1:-.}
cd "$root" || exit 2
faults=$(for file in $(find server rooms connectivity uploads operator wiring tools -name '*.h' -o -name '*.cpp' 2>/dev/null | sort); do
    layer=${file%%/*}
    case $layer in
    server) allowed="server" ;;
    rooms | connectivity | uploads) allowed="server rooms connectivity uploads" ;;
    operator) allowed="server rooms connectivity uploads operator" ;;
    wiring) continue ;;
    tools) allowed="tools" ;;
    esac
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | while IFS= read -r hit; do
        line=${hit%%:*}
        included=$(printf '%s\n' "$hit" | sed 's/^[^"]*"\([^"]*\)".*/\1/')
        case $included in
        */*) folder=${included%%/*} ;;
        *) folder=$layer ;;
        esac
        ok=no
        for each in $allowed; do [ "$folder" = "$each" ] && ok=yes; done
        [ $ok = yes ] && continue
        echo "$file:$line: includes \"$included\", outside what $layer/ may include ($allowed)"
    done
done)
[ -z "$faults" ] && exit 0
printf '%s\n' "$faults"
exit 1
