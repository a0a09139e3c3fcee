#include "server/poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// A wait reports a token: what the descriptor is (a slot or a watch), its index, and
// a stamp (the slot's serial, the watch's generation). A report whose stamp no longer
// matches belongs to a former occupant and is dropped.
constexpr uint64_t TAG_SLOT = 1ull << 56;
constexpr uint64_t TAG_WATCH = 2ull << 56;
constexpr uint64_t TAG_MASK = 0xFFull << 56;

int pollSocket = -1;

// Testing only: the environment variable QORN_TEST_FAIL_WAIT_FILE, read when the
// poller opens, names a file; once it exists every wait fails as a wait on a broken
// epoll descriptor does (EBADF), so that the tests can see how the process ends then.
std::string failWaitFile;

uint64_t makeToken(uint64_t tag, uint32_t stamp, int index) {
    return tag | uint64_t(stamp) << 16 | uint64_t(uint16_t(index));
}

uint32_t toEpoll(uint32_t wants) {
    uint32_t events = 0;
    if (wants & IO_READ) events |= EPOLLIN;
    if (wants & IO_WRITE) events |= EPOLLOUT;
    if (wants & IO_HANGUP) events |= EPOLLRDHUP;
    return events;
}

uint32_t fromEpoll(uint32_t events) {
    uint32_t ready = 0;
    if (events & (EPOLLIN | EPOLLPRI)) ready |= IO_READ;
    if (events & EPOLLOUT) ready |= IO_WRITE;
    if (events & (EPOLLRDHUP | EPOLLHUP)) ready |= IO_HANGUP;
    if (events & EPOLLERR) ready |= IO_ERROR;
    return ready;
}

struct Watch {
    int fd = -1;                     // the descriptor, -1 when the entry is free
    uint32_t wants = 0;              // IoEvents asked for
    ReadyHandler handler = nullptr;  // called with what is ready
    intptr_t context = 0;            // handed to the handler
    uint32_t generation = 0;         // changes at every unwatch, so old reports miss
};

Watch watches[MAX_WATCHES];

int findWatch(int fd) {
    for (int i = 0; i < MAX_WATCHES; ++i)
        if (watches[i].fd == fd && fd >= 0) return i;
    return -1;
}

uint64_t tokenOfWatch(int entry) { return makeToken(TAG_WATCH, watches[entry].generation, entry); }

}  // namespace

// Registers or changes a descriptor; a change that did not take is tried again.
bool pollControl(bool added, int fd, uint32_t wants, uint64_t token) {
    if (pollSocket < 0) return true;  // registered when the loop starts
    epoll_event change{};
    change.events = toEpoll(wants);
    change.data.u64 = token;
    int result = epoll_ctl(pollSocket, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &change);
    if (result != 0 && errno == EEXIST) result = epoll_ctl(pollSocket, EPOLL_CTL_MOD, fd, &change);
    if (result != 0 && errno == ENOENT) result = epoll_ctl(pollSocket, EPOLL_CTL_ADD, fd, &change);
    return result == 0;
}

uint64_t slotToken(uint32_t serial, int index) { return makeToken(TAG_SLOT, serial, index); }
bool isSlotToken(uint64_t token) { return (token & TAG_MASK) == TAG_SLOT; }
int tokenIndex(uint64_t token) { return int(token & 0xFFFF); }
uint32_t tokenStamp(uint64_t token) { return uint32_t(token >> 16); }

bool openPoller() {
    pollSocket = epoll_create1(EPOLL_CLOEXEC);
    if (pollSocket < 0) return false;
    if (const char* file = getenv("QORN_TEST_FAIL_WAIT_FILE"); file && *file) failWaitFile = file;
    for (int i = 0; i < MAX_WATCHES; ++i)
        if (watches[i].fd >= 0) pollControl(false, watches[i].fd, watches[i].wants, tokenOfWatch(i));
    return true;
}

void closePoller() {
    if (pollSocket >= 0) close(pollSocket);
    pollSocket = -1;
}

int waitForReady(PollReport (&reports)[MAX_EVENTS], int waitMs) {
    epoll_event events[MAX_EVENTS];
    const bool failed = !failWaitFile.empty() && access(failWaitFile.c_str(), F_OK) == 0;
    int ready = epoll_wait(failed ? -1 : pollSocket, events, MAX_EVENTS, waitMs);
    for (int e = 0; e < ready; ++e) reports[e] = PollReport{events[e].data.u64, fromEpoll(events[e].events)};
    return ready;
}

bool serveWatch(uint64_t token, uint32_t ready) {
    if ((token & TAG_MASK) != TAG_WATCH) return false;
    const int index = tokenIndex(token);
    if (index >= MAX_WATCHES) return false;
    const Watch watch = watches[index];
    if (watch.fd < 0 || watch.generation != tokenStamp(token)) return false;
    watch.handler(watch.fd, ready, watch.context);
    return true;
}

bool watchDescriptor(int fd, uint32_t wants, ReadyHandler handler, intptr_t context) {
    if (fd < 0 || !handler || findWatch(fd) >= 0) return false;
    for (int i = 0; i < MAX_WATCHES; ++i) {
        Watch& watch = watches[i];
        if (watch.fd >= 0) continue;
        if (!pollControl(false, fd, wants, makeToken(TAG_WATCH, watch.generation, i))) return false;
        watch.fd = fd;
        watch.wants = wants;
        watch.handler = handler;
        watch.context = context;
        return true;
    }
    return false;
}

bool changeWatch(int fd, uint32_t wants) {
    int entry = findWatch(fd);
    if (entry < 0) return false;
    if (watches[entry].wants == wants) return true;
    watches[entry].wants = wants;
    return pollControl(true, fd, wants, tokenOfWatch(entry));
}

void unwatchDescriptor(int fd) {
    int entry = findWatch(fd);
    if (entry < 0) return;
    if (pollSocket >= 0) epoll_ctl(pollSocket, EPOLL_CTL_DEL, fd, nullptr);
    Watch& watch = watches[entry];
    uint32_t generation = watch.generation + 1;
    watch = Watch{};
    watch.generation = generation;
}

uint64_t watchToken(int fd) {
    int entry = findWatch(fd);
    return entry < 0 ? 0 : tokenOfWatch(entry);
}
