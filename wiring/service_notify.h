// Telling systemd how the service is doing (Type=notify): READY=1 once the port
// listens, STOPPING=1 when a stop begins, and a STATUS= line of players, rooms and
// relay rooms. Sent as the documented datagram to $NOTIFY_SOCKET rather than through
// libsystemd, whose mapping alone adds about 0.9 MiB to an idle server's 3 MiB.
// Without NOTIFY_SOCKET every call is one test and nothing else.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>

constexpr uint64_t NOTIFY_STATUS_MS = 3000;  // the status line changes at most this often

void openServiceNotify();   // reads NOTIFY_SOCKET; a socket only when it names one
void notifyReady();         // READY=1 and the first status
void notifyStopping();      // STOPPING=1
void closeServiceNotify();
// From the timers: a new status line when it has changed, at most every NOTIFY_STATUS_MS.
void updateServiceStatus(uint64_t now);

constexpr size_t STATUS_TEXT = 96;  // bytes of a status line with its NUL
// "STATUS=3 players, 1 room, 0/10 relay rooms"
void formatServiceStatus(char (&out)[STATUS_TEXT], int players, int rooms, int relayRooms, int relayAllowed);
// The address NOTIFY_SOCKET names: a path, or "@name" for the abstract namespace.
// Returns its length for sendto, or 0 when it names nothing this server can reach.
size_t notifyAddress(const char* variable, sockaddr_un& address);
