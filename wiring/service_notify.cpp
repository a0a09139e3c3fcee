#include "wiring/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rooms/room_table.h"
#include "server/config.h"
#include "server/slots.h"

namespace {

int notifyFd = -1;              // the datagram socket; -1 without NOTIFY_SOCKET
sockaddr_un notifyTo{};         // where the datagrams go
size_t notifyToLength = 0;      // bytes of notifyTo that count
uint64_t nextStatusMs = 0;      // the status is not looked at again before this
char sentStatus[STATUS_TEXT];   // the last status line sent

// One datagram; a service manager that is gone or busy does not hold up the loop.
void sendNotice(const char* text, size_t length) {
    if (notifyFd < 0) return;
    sendto(notifyFd, text, length, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&notifyTo),
           socklen_t(notifyToLength));
}

void currentStatus(char (&out)[STATUS_TEXT]) {
    int players = 0;
    for (const ClientSlot& slot : slots)
        if (slot.inUse && slot.saidHello) ++players;
    int inUse = 0;
    for (const Room& room : rooms)
        if (room.inUse) ++inUse;
    formatServiceStatus(out, players, inUse, countRelayRooms(), int(config.relayRooms));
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

void openServiceNotify() {
    notifyToLength = notifyAddress(getenv("NOTIFY_SOCKET"), notifyTo);
    if (notifyToLength == 0) return;
    notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

void notifyReady() {
    if (notifyFd < 0) return;
    currentStatus(sentStatus);
    char text[STATUS_TEXT + 16];
    int length = snprintf(text, sizeof text, "READY=1\n%s", sentStatus);
    sendNotice(text, size_t(length));
}

void notifyStopping() {
    static const char STOPPING[] = "STOPPING=1";
    sendNotice(STOPPING, sizeof STOPPING - 1);
}

// A status that has not changed is not sent again: an idle server sends nothing.
void updateServiceStatus(uint64_t now) {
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
