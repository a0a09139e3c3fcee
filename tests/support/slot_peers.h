// In-process connections for the unit tests of the handlers: a slot of the real table
// filled the way accepting a connection fills it, and socket pairs whose other end the
// test holds, so that what the server writes to a slot is read back from that end.
// Header-only on the server's own code, so that a fuzz harness can use it as well.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "server/console.h"
#include "server/slots.h"
#include "server/text.h"

namespace qt {

// Slot `index` filled the way accepting a connection fills it (occupySlot); with a
// name the peer has also said hello.
inline ClientSlot& acceptedSlot(int index, int fd, const char* address, const char* name = nullptr) {
    ClientSlot& slot = occupySlot(index, fd, address);
    if (name) {
        slot.saidHello = true;
        copyToFixed(slot.name, sizeof slot.name, name);
    }
    return slot;
}

// Slots whose connection is one end of a socket pair; the test reads the other end.
class SlotPeers {
public:
    SlotPeers() {
        for (int& fd : ends) fd = -1;
    }
    ~SlotPeers() { closeAll(); }
    SlotPeers(const SlotPeers&) = delete;
    SlotPeers& operator=(const SlotPeers&) = delete;

    // Fills slot `index`, or the first free one when it is -1; returns the slot or -1.
    // Both ends are non-blocking, as an accepted connection is.
    // bufferBytes > 0 sets the send buffer of the server's end and the receive buffer
    // of the test's end.
    int open(const char* address, const char* name = nullptr, int index = -1, int bufferBytes = 0) {
        for (int i = 0; index < 0 && i < MAX_SLOTS; ++i) {
            if (!slots[i].inUse) index = i;
        }
        int pair[2];
        if (index < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return -1;
        if (bufferBytes > 0) {
            setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
            setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        }
        acceptedSlot(index, pair[0], address, name);
        if (ends[index] >= 0) close(ends[index]);
        ends[index] = pair[1];
        buffers[index].clear();
        return index;
    }

    // Disconnects every slot filled here and closes the test's ends.
    void closeAll() {
        for (int i = 0; i < MAX_SLOTS; ++i) {
            if (ends[i] < 0) continue;
            disconnectSlot(i);
            close(ends[i]);
            ends[i] = -1;
        }
    }

    // The next line the server wrote to the slot, or "" when none came in time.
    std::string reply(int index, int timeoutMs = 1000) {
        uint64_t deadline = monotonicMs() + uint64_t(timeoutMs);
        for (;;) {
            size_t at = buffers[index].find('\n');
            if (at != std::string::npos) {
                std::string text = buffers[index].substr(0, at);
                buffers[index].erase(0, at + 1);
                return text;
            }
            uint64_t now = monotonicMs();
            if (now >= deadline) return "";
            pollfd p{ends[index], POLLIN, 0};
            if (poll(&p, 1, int(deadline - now)) <= 0) continue;
            char chunk[4096];
            ssize_t n = recv(ends[index], chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buffers[index].append(chunk, size_t(n));
        }
    }
    bool silent(int index) { return reply(index, 0).empty(); }
    // True when the server closed the slot's connection within a second.
    bool closed(int index) {
        char byte;
        pollfd p{ends[index], POLLIN, 0};
        return poll(&p, 1, 1000) == 1 && recv(ends[index], &byte, 1, MSG_DONTWAIT) == 0;
    }
    int end(int index) const { return ends[index]; }  // the test's end, -1 when none

private:
    int ends[MAX_SLOTS];
    std::string buffers[MAX_SLOTS];  // bytes read from an end but not yet returned
};

}  // namespace qt
