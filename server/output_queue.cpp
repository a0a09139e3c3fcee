#include "server/output_queue.h"

#include <sys/socket.h>

#include <cerrno>

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

ssize_t sendNow(int fd, const char* data, size_t length) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    return wouldBlock(errno) ? 0 : -1;
}

namespace {

constexpr size_t FIRST_CAPACITY = 4096;  // a queue's first reservation; it doubles from there

// The queue is a vector whose sent front is skipped by head. The live bytes move to
// the front only when the skipped part is at least as large as they are (cheap) or
// when the new bytes would not fit otherwise. Growth doubles but never reserves past
// `limit`, so a queue's memory stays within its bound.
void appendQueue(OutputQueue& queue, const char* data, size_t length, size_t limit, size_t reserve) {
    std::vector<char>& bytes = queue.bytes;
    size_t live = bytes.size() - queue.head;
    if (queue.head > 0 && (queue.head >= live || bytes.size() + length > bytes.capacity())) {
        bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(queue.head));
        queue.head = 0;
    }
    size_t needed = bytes.size() + length;
    if (bytes.capacity() < reserve && needed <= reserve) {
        bytes.reserve(reserve);
    } else if (needed > bytes.capacity()) {
        size_t grown = bytes.capacity() < FIRST_CAPACITY / 2 ? FIRST_CAPACITY : bytes.capacity() * 2;
        if (grown > limit) grown = limit;
        bytes.reserve(grown > needed ? grown : needed);
    }
    bytes.insert(bytes.end(), data, data + length);
}

}  // namespace

QueueResult writeOrQueue(OutputQueue& queue, int fd, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now) {
    size_t pending = queuedBytes(queue);
    if (pending + length > limit) return QUEUE_OVER_LIMIT;
    size_t sent = 0;
    if (pending == 0) {
        // The common case: the socket takes it all and nothing is copied or allocated.
        ssize_t n = sendNow(fd, data, length);
        if (n < 0) return QUEUE_BROKEN;
        sent = size_t(n);
        if (sent == length) return QUEUE_DONE;
        queue.sinceMs = now;
    }
    appendQueue(queue, data + sent, length - sent, limit, reserve);
    return QUEUE_WAITING;
}

QueueResult stageOrQueue(OutputQueue& queue, int fd, const char* data, size_t length, size_t limit, size_t reserve,
                         uint64_t now) {
    if (queue.staged && queuedBytes(queue) + length > limit) {
        // Written one by one, the gathered replies would have left only what the
        // socket did not take: the limit is judged on that.
        QueueResult written = flushQueue(queue, fd, now);
        if (written == QUEUE_BROKEN) return written;
    }
    if (queuedBytes(queue) + length > limit) return QUEUE_OVER_LIMIT;
    if (queuedBytes(queue) == 0) queue.staged = true;
    appendQueue(queue, data, length, limit, reserve);
    return QUEUE_WAITING;
}

QueueResult flushQueue(OutputQueue& queue, int fd, uint64_t now) {
    if (queue.staged) {
        // Gathered bytes count as waiting from their first offer to the socket.
        queue.staged = false;
        queue.sinceMs = now;
    }
    while (queuedBytes(queue) > 0) {
        ssize_t n = sendNow(fd, queue.bytes.data() + queue.head, queuedBytes(queue));
        if (n < 0) return QUEUE_BROKEN;
        if (n == 0) return QUEUE_WAITING;  // the rest waits for writability
        queue.head += size_t(n);
        queue.sinceMs = now;
    }
    queue.bytes.clear();
    queue.head = 0;
    return QUEUE_DONE;
}

void releaseQueue(OutputQueue& queue) {
    std::vector<char>().swap(queue.bytes);
    queue.head = 0;
    queue.staged = false;
}
