// Line framing. Bytes arrive in chunks of RECV_CHUNK; the slot's lineBuffer holds the
// unterminated tail between receives, so the limit of MAX_LINE is checked before
// anything is buffered and only new bytes are scanned for line feeds. Each complete
// line is read here (scanLine: its shape and type); the dispatcher builds a document
// only for the handlers that read more than the type.
//
// A peer whose replies wait in its output queue is not served further: the lines
// left of its receive are held (linesHeld) and handled once the queue has drained,
// and the loop does not read it meanwhile. So a peer that asks and does not read
// costs one reply's work, not one per request, and TCP slows its sending down. Lines
// are held the same way past LINES_PER_TURN in one turn, and while the connection's
// request budget is spent (server/request_budget.h); the loop hands held lines back
// to frameLines on later turns.
#include "server/framing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "server/console.h"
#include "server/envelope.h"
#include "server/event_loop.h"
#include "server/hooks.h"
#include "server/line_scan.h"
#include "server/metrics.h"
#include "server/request_budget.h"
#include "server/slot_output.h"
#include "server/slots.h"

namespace {

// A line that arrived after its connection became a pipe end (a "pipe" line and
// more in one receive) is never dispatched: it could say hello or open a room, and
// its replies would run into the partner's raw stream.
void refuseLineOfPipeEnd(int index) {
    sendError(index, NOT_ALLOWED_TEXT);  // written only while the end is not linked
    disconnectSlot(index);
}

}  // namespace

namespace {

// Handles the complete lines in lineBuffer from its start, scanning for line feeds
// from scanFrom (the bytes before it hold none, except held lines), at most
// LINES_PER_TURN of them.
void frameLines(int index, uint32_t scanFrom) {
    ClientSlot& slot = slots[index];
    uint32_t start = 0;
    int32_t serial = slot.serial;
    int handled = 0;
    slot.linesHeld = false;
    while (scanFrom < slot.lineLength) {
        const char* feed =
            static_cast<const char*>(memchr(slot.lineBuffer + scanFrom, '\n', slot.lineLength - scanFrom));
        if (!feed) break;
        if (slot.kind == KIND_SIGNALING &&
            (pendingSize(slot) > 0 || handled == LINES_PER_TURN || requestBudgetSpent(index, turnClockMs()))) {
            slot.linesHeld = true;  // the rest waits for the replies to go, the next turn, or the refill
            break;
        }
        uint32_t p = uint32_t(feed - slot.lineBuffer);
        std::string_view line(slot.lineBuffer + start, p - start);
        if (slot.kind != KIND_SIGNALING && !trimLine(line).empty()) {
            refuseLineOfPipeEnd(index);
            reapFailedSlots();
            return;
        }
        const LineOutcome outcome = processLine(index, line);
        reapFailedSlots();
        if (outcome.peerGone || !sameOccupant(index, serial)) return;  // dropped by the handler or the reap
        const uint64_t weight =
            outcome.chunkTaken ? UPLOAD_CHUNK_WEIGHT : requestWeight(line.size() + 1, outcome.listBytes);
        chargeRequest(index, weight, turnClockMs());
        ++handled;
        start = scanFrom = p + 1;
    }
    if (slot.kind != KIND_SIGNALING) {
        slot.lineLength = 0;  // a pipe end's bytes are no longer lines
        slot.linesHeld = false;
    } else if (start > 0) {
        memmove(slot.lineBuffer, slot.lineBuffer + start, slot.lineLength - start);
        slot.lineLength -= start;
    }
}

}  // namespace

void readConnection(int index) {
    ClientSlot& slot = slots[index];
    // Held lines are this turn's work; the socket is read on a later one. A budget in
    // debt leaves the socket unread, so TCP holds the peer back.
    if (slot.linesHeld) {
        resumeLines(index);
        return;
    }
    if (slot.kind == KIND_SIGNALING && requestBudgetSpent(index, turnClockMs())) return;
    char chunk[RECV_CHUNK];
    ssize_t n = recv(slot.fd, chunk, sizeof chunk, 0);
    if (n < 0 && wouldBlock(errno)) return;
    if (n <= 0) {
        disconnectSlot(index);
        return;
    }
    slot.lastHeardMs = turnClockMs();  // the idlest lobby connection makes room first
    if (slot.kind != KIND_SIGNALING) return;  // a waiting pipe end's bytes are dropped
    if (slot.lineLength + size_t(n) > size_t(MAX_LINE)) {
        ++metrics.peersDropped[DROP_LINE_TOO_LONG];
        sendError(index, "a line longer than 8192 bytes -- dropping the peer");
        disconnectSlot(index);
        return;
    }
    uint32_t scanFrom = slot.lineLength;
    memcpy(slot.lineBuffer + slot.lineLength, chunk, size_t(n));
    slot.lineLength += uint32_t(n);
    frameLines(index, scanFrom);
}

void resumeLines(int index) {
    ClientSlot& slot = slots[index];
    if (slot.inUse && slot.linesHeld && pendingSize(slot) == 0) frameLines(index, 0);
}

bool heldLinesReady(int index, uint64_t nowMs) {
    const ClientSlot& slot = slots[index];
    return slot.inUse && slot.linesHeld && slot.kind == KIND_SIGNALING && pendingSize(slot) == 0 &&
           !requestBudgetSpent(index, nowMs);
}

std::string_view trimLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

LineOutcome processLine(int index, std::string_view text) {
    text = trimLine(text);
    if (text.empty()) return {};
    // The line reader decides; the document is built later, only for the handlers
    // that read more than the type.
    LineScan scan;
    if (!scanLine(text, scan)) {
        ++metrics.malformedLines;
        sendError(index, NOT_AN_OBJECT_TEXT);
        return {};
    }
    return dispatchLine(index, text, scan);
}

SplitResult splitLines(const char* chunk, size_t length, char* tail, uint32_t& tailLength, size_t limit,
                       LineHandler onLine, intptr_t context) {
    size_t at = 0;
    while (at < length) {
        const char* feed = static_cast<const char*>(memchr(chunk + at, '\n', length - at));
        size_t end = feed ? size_t(feed - chunk) : length;
        size_t piece = end - at;
        if (tailLength + piece > limit) return SPLIT_TOO_LONG;
        if (!feed) {
            memcpy(tail + tailLength, chunk + at, piece);
            tailLength += uint32_t(piece);
            return SPLIT_DONE;
        }
        std::string_view line(chunk + at, piece);
        if (tailLength > 0) {
            memcpy(tail + tailLength, chunk + at, piece);
            line = std::string_view(tail, tailLength + piece);
        }
        tailLength = 0;  // the view still reads the tail's bytes, which nothing overwrites until the next call
        if (!onLine(line, context)) return SPLIT_STOPPED;
        at = end + 1;
    }
    return SPLIT_DONE;
}
