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
# Includes that wait for their file's move, as "FILE INCLUDED": judged again once
# they are gone from here.
pending='
server/slots.cpp connectivity/probe.h
server/slots.cpp connectivity/relay.h
server/slots.cpp rooms/rooms.h
server/slots.cpp server/bans.h
server/slots.cpp uploads/upload.h
server/event_loop.cpp connectivity/discovery.h
server/event_loop.cpp connectivity/probe.h
server/event_loop.cpp connectivity/relay.h
server/event_loop.cpp uploads/upload.h
server/admin.h *
server/admin.cpp *
server/metrics_http.h *
server/metrics_http.cpp *
server/bans.h operator/bans.h
server/lifecycle.h wiring/lifecycle.h
server/notify.h wiring/service_notify.h
server/server.h wiring/server_main.h
server/limits.h operator/fair_share.h
server/limits.h rooms/room_guards.h
server/metrics.h operator/metrics_text.h
server/metrics.h rooms/room_table.h
'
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
        if printf '%s' "$pending" | grep -qxF "$file $included" ||
           printf '%s' "$pending" | grep -qxF "$file *"; then
            continue
        fi
        echo "$file:$line: includes \"$included\", outside what $layer/ may include ($allowed)"
    done
done)
[ -z "$faults" ] && exit 0
printf '%s\n' "$faults"
exit 1
