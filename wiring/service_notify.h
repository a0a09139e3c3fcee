// Telling systemd how the service is doing (Type=notify): READY=1 once the port
// listens, RELOADING=1 and READY=1 around SIGHUP's reload, STOPPING=1 when a stop
// begins, WATCHDOG=1 while the loop turns, and a STATUS= line of players, rooms and
// relay rooms (or of the drain). Sent as the documented datagram to $NOTIFY_SOCKET
// rather than through libsystemd, whose mapping alone adds about 0.9 MiB to an idle
// server's 3 MiB. Without NOTIFY_SOCKET every call is one test and nothing else.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint64_t NOTIFY_STATUS_MS = 3000;  // the status line changes at most this often

// Reads NOTIFY_SOCKET and WATCHDOG_USEC; a socket only when it names one. After an
// upgrade, the watchdog systemd set for `formerPid` (the old process) is this one's.
void openServiceNotify(long formerPid = 0);
void notifyReady();         // READY=1 and the first status
void notifyStopping();      // STOPPING=1
void notifyMainPid(long pid);  // MAINPID=pid: the service's main process is another now
// Around a reload: RELOADING=1 with MONOTONIC_USEC= before, READY=1 and a fresh
// status after, so that systemd sees the reload begin and end.
void notifyReloading();
// `fault`: what the reload could not do, kept in the status until a reload succeeds;
// empty when it did everything.
void notifyReloaded(const std::string& fault);
void closeServiceNotify();
// From the timers: a new status line when it has changed, at most every NOTIFY_STATUS_MS,
// and WATCHDOG=1 once every half of the watchdog's period.
void updateServiceStatus(uint64_t now);

constexpr size_t STATUS_TEXT = 192;  // bytes of a status line with its NUL
// "STATUS=3 players, 1 room, 0/10 relay rooms"
void formatServiceStatus(char (&out)[STATUS_TEXT], int players, int rooms, int relayRooms, int relayAllowed);
// "STATUS=draining: 1 relay room, 2 uploads left, 540 s to go"
void formatDrainStatus(char (&out)[STATUS_TEXT], int relayRooms, int uploads, int64_t secondsLeft);
// Appends "; NOTE" (a fault the operator should see, such as metrics that are off).
void appendStatusNote(char (&out)[STATUS_TEXT], const char* note);
// The address NOTIFY_SOCKET names: a path, or "@name" for the abstract namespace.
// Returns its length for sendto, or 0 when it names nothing this server can reach.
size_t notifyAddress(const char* variable, sockaddr_un& address);
// The interval of WATCHDOG=1 for a WATCHDOG_USEC (and WATCHDOG_PID, which must be
// this process, or the one it took over from, when set): half the period, in ms; 0
// when there is no watchdog.
uint64_t watchdogIntervalMs(const char* usec, const char* pid, long ownPid, long formerPid = 0);
