#include "wiring/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "operator/lifecycle.h"
#include "operator/metrics_http.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/console.h"
#include "server/slots.h"

namespace {

int notifyFd = -1;              // the datagram socket; -1 without NOTIFY_SOCKET
sockaddr_un notifyTo{};         // where the datagrams go
size_t notifyToLength = 0;      // bytes of notifyTo that count
uint64_t nextStatusMs = 0;      // the status is not looked at again before this
char sentStatus[STATUS_TEXT];   // the last status line sent
uint64_t watchdogEveryMs = 0;   // WATCHDOG=1 this often; 0: no watchdog
uint64_t nextWatchdogMs = 0;    // the next WATCHDOG=1 is due then
const char* stallFile = nullptr;  // tests only: the loop stalls while this file is taken
uint64_t nextStallLookMs = 0;
std::string reloadFault;          // what the last reload could not do

// One datagram; a service manager that is gone or busy does not hold up the loop.
void sendNotice(const char* text, size_t length) {
    if (notifyFd < 0) return;
    sendto(notifyFd, text, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&notifyTo),
           socklen_t(notifyToLength));
}

void currentStatus(char (&out)[STATUS_TEXT]) {
    if (lifecycle.drain.active) {
        const uint64_t now = monotonicMs();
        DrainWork work = drainWork(now);
        formatDrainStatus(out, work.relayRooms, work.uploads, drainSecondsLeft(lifecycle.drain, now));
    } else {
        int players = 0;
        for (const ClientSlot& slot : slots)
            if (slot.inUse && slot.saidHello) ++players;
        int inUse = 0;
        for (const Room& room : rooms)
            if (room.inUse) ++inUse;
        formatServiceStatus(out, players, inUse, countRelayRooms(), int(config.relayRooms));
    }
    appendStatusNote(out, metricsFault());
    appendStatusNote(out, reloadFault.c_str());
}

// The watchdog test's stall: once QORN_TEST_STALL_FILE exists it is renamed to
// "<file>.taken", and the loop sleeps until that is gone (10 s at most). Nothing but
// a test sets the variable.
void stallForTest(uint64_t now) {
    if (!stallFile || now < nextStallLookMs) return;
    nextStallLookMs = now + 20;
    std::string taken = std::string(stallFile) + ".taken";
    if (rename(stallFile, taken.c_str()) != 0) return;
    for (int i = 0; i < 1000 && access(taken.c_str(), F_OK) == 0; ++i) usleep(10000);
}

}  // namespace

size_t notifyAddress(const char* variable, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (!variable || (variable[0] != '/' && variable[0] != '@')) return 0;
    size_t length = strlen(variable);
    if (length < 2 || length > sizeof address.sun_path) return 0;
    if (variable[0] == '/' && length == sizeof address.sun_path) return 0;  // no room for its NUL
    memcpy(address.sun_path, variable, length);
    if (variable[0] == '@') address.sun_path[0] = '\0';  // abstract: the length ends the name
    return offsetof(sockaddr_un, sun_path) + length + (variable[0] == '/' ? 1 : 0);
}

void formatServiceStatus(char (&out)[STATUS_TEXT], int players, int roomCount, int relayRooms, int relayAllowed) {
    snprintf(out, sizeof out, "STATUS=%d player%s, %d room%s, %d/%d relay rooms", players, players == 1 ? "" : "s",
             roomCount, roomCount == 1 ? "" : "s", relayRooms, relayAllowed);
}

void formatDrainStatus(char (&out)[STATUS_TEXT], int relayRooms, int uploads, int64_t secondsLeft) {
    snprintf(out, sizeof out, "STATUS=draining: %d relay room%s, %d upload%s left, %lld s to go", relayRooms,
             relayRooms == 1 ? "" : "s", uploads, uploads == 1 ? "" : "s", static_cast<long long>(secondsLeft));
}

void appendStatusNote(char (&out)[STATUS_TEXT], const char* note) {
    if (!note || !note[0]) return;
    size_t used = strlen(out);
    snprintf(out + used, sizeof out - used, "; %s", note);
}

uint64_t watchdogIntervalMs(const char* usec, const char* pid, long ownPid, long formerPid) {
    if (!usec || !usec[0]) return 0;
    if (pid && pid[0]) {
        char* end = nullptr;
        long named = strtol(pid, &end, 10);
        // The watchdog is another process's, unless this one took over from it.
        if (*end != '\0' || (named != ownPid && (formerPid <= 0 || named != formerPid))) return 0;
    }
    char* end = nullptr;
    unsigned long long micros = strtoull(usec, &end, 10);
    if (*end != '\0' || micros == 0) return 0;
    uint64_t half = micros / 2000;
    return half > 0 ? half : 1;
}

void openServiceNotify(long formerPid) {
    stallFile = getenv("QORN_TEST_STALL_FILE");
    notifyToLength = notifyAddress(getenv("NOTIFY_SOCKET"), notifyTo);
    if (notifyToLength == 0) return;
    notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    watchdogEveryMs = watchdogIntervalMs(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), long(getpid()), formerPid);
}

void notifyReady() {
    if (notifyFd < 0) return;
    currentStatus(sentStatus);
    char text[STATUS_TEXT + 16];
    int length = snprintf(text, sizeof text, "READY=1\n%s", sentStatus);
    sendNotice(text, size_t(length));
}

void notifyReloading() {
    if (notifyFd < 0) return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char text[64];
    int length = snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%llu",
                          static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + uint64_t(ts.tv_nsec) / 1000);
    sendNotice(text, size_t(length));
}

void notifyReloaded(const std::string& fault) {
    reloadFault = fault;
    if (notifyFd < 0) return;
    currentStatus(sentStatus);
    nextStatusMs = monotonicMs() + NOTIFY_STATUS_MS;
    char text[STATUS_TEXT + 16];
    int length = snprintf(text, sizeof text, "READY=1\n%s", sentStatus);
    sendNotice(text, size_t(length));
}

void notifyMainPid(long pid) {
    char text[48];
    int length = snprintf(text, sizeof text, "MAINPID=%ld", pid);
    sendNotice(text, size_t(length));
}

void notifyStopping() {
    static const char STOPPING[] = "STOPPING=1";
    sendNotice(STOPPING, sizeof STOPPING - 1);
}

// A status that has not changed is not sent again: an idle server sends only the
// watchdog's datagram.
void updateServiceStatus(uint64_t now) {
    stallForTest(now);
    if (watchdogEveryMs > 0 && now >= nextWatchdogMs) {
        static const char WATCHDOG[] = "WATCHDOG=1";
        sendNotice(WATCHDOG, sizeof WATCHDOG - 1);
        nextWatchdogMs = now + watchdogEveryMs;
    }
    if (notifyFd < 0 || now < nextStatusMs) return;
    nextStatusMs = now + NOTIFY_STATUS_MS;
    char status[STATUS_TEXT];
    currentStatus(status);
    if (strcmp(status, sentStatus) == 0) return;
    memcpy(sentStatus, status, sizeof status);
    sendNotice(sentStatus, strlen(sentStatus));
}

void closeServiceNotify() {
    if (notifyFd >= 0) close(notifyFd);
    notifyFd = -1;
}
