// The wire envelope's writers, queued and never waiting, and its typed readers.
#include "server/envelope.h"

#include <sys/socket.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "server/config.h"
#include "server/console.h"
#include "server/console_limits.h"
#include "server/core_snapshot.h"
#include "server/event_loop.h"
#include "server/hooks.h"
#include "server/slot_output.h"
#include "server/slots.h"

std::string serialize(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendMessage(int index, const json& message) {
    if (!slots[index].inUse || slots[index].sendFailed) return;  // finished; the loop drops it
    std::string text = serialize(message);
    text.push_back('\n');
    sendLine(index, text);
}

void sendLine(int index, std::string_view text) {
    ClientSlot& slot = slots[index];
    if (!slot.inUse || slot.sendFailed) return;  // finished; the loop drops it
    // A linked pipe end carries its partner's bytes and nothing else.
    if (slot.kind == KIND_PIPE_LINKED) return;
    // Whole messages only: one that does not fit the queue is not begun, and then
    // nothing after it is written either, so the peer never sees a cut line.
    switch (writeOrQueue(slot, text.data(), text.size(), OUTPUT_QUEUE_LIMIT, 0, turnClockMs())) {
    case QUEUE_DONE:
    case QUEUE_WAITING:
        break;
    case QUEUE_OVER_LIMIT:
        slot.notReading = true;
        markSendFailed(slot);
        break;
    case QUEUE_BROKEN:
        markSendFailed(slot);
        break;
    }
}

namespace {

// The latest message of each kind written to each slot, told apart by its occupant's
// serial: what to look for in the queue when a newer one comes.
struct LatestRecord {
    int32_t serial = 0;
    std::string text;
};
LatestRecord latestSent[MAX_SLOTS][LATEST_KINDS];

// Takes `text` out of the queue when it waits there whole, at the start of a line.
void dropQueued(OutputQueue& queue, const std::string& text) {
    if (text.empty() || queuedBytes(queue) < text.size()) return;
    std::string_view waiting(queue.bytes.data() + queue.head, queuedBytes(queue));
    for (size_t at = waiting.rfind(text); at != std::string_view::npos; at = at ? waiting.rfind(text, at - 1) : std::string_view::npos) {
        if (at != 0 && waiting[at - 1] != '\n') continue;
        auto begin = queue.bytes.begin() + ptrdiff_t(queue.head + at);
        queue.bytes.erase(begin, begin + ptrdiff_t(text.size()));
        return;
    }
}

}  // namespace

void sendLatest(int index, const json& message, LatestKind kind) {
    ClientSlot& slot = slots[index];
    if (!slot.inUse || slot.sendFailed) return;
    LatestRecord& latest = latestSent[index][kind];
    if (latest.serial != slot.serial) {
        latest.serial = slot.serial;
        latest.text.clear();
    }
    if (pendingSize(slot) > 0) dropQueued(slot.output, latest.text);
    latest.text = serialize(message);
    latest.text.push_back('\n');
    sendLine(index, latest.text);
}

void flushOutput(int index) {
    ClientSlot& slot = slots[index];
    if (!slot.inUse || slot.sendFailed) return;
    if (flushQueue(slot, turnClockMs()) == QUEUE_BROKEN) markSendFailed(slot);
}

void sendToSocket(int fd, const json& message) {
    std::string text = serialize(message);
    text.push_back('\n');
    send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

namespace {

// An error line built without a document: its text and code take at most
// PLAIN_ERROR_TEXTS bytes, the member names and quotes the rest.
constexpr size_t PLAIN_ERROR_TEXTS = 400;
constexpr size_t PLAIN_ERROR_LINE = 512;

// The server's own error texts and codes are printable ASCII without quotes or
// backslashes, so their line is the same bytes as the library would write; anything
// else goes through the library.
bool plainText(const char* text) {
    for (; *text; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
    }
    return true;
}

void appendText(char*& at, const char* text) {
    size_t length = strlen(text);
    memcpy(at, text, length);
    at += length;
}

}  // namespace

void sendError(int index, const char* msg, const char* code) {
    // Built without a document: an error is the most common reply after "pong".
    if (plainText(msg) && (!code || plainText(code)) && strlen(msg) + (code ? strlen(code) : 0) < PLAIN_ERROR_TEXTS) {
        char line[PLAIN_ERROR_LINE];
        char* at = line;
        appendText(at, "{");
        if (code) {
            appendText(at, "\"code\":\"");
            appendText(at, code);
            appendText(at, "\",");
        }
        appendText(at, "\"msg\":\"");
        appendText(at, msg);
        appendText(at, "\",\"t\":\"error\"}\n");
        sendLine(index, std::string_view(line, size_t(at - line)));
    } else {
        json error = {{"t", "error"}, {"msg", msg}};
        if (code) error["code"] = code;
        sendMessage(index, error);
    }
    countErrorSent(code);
    if (showErrorLine(index)) logLine("  !! %s", msg);  // a flood prints a few lines
}

std::string stringMember(const json& message, const char* key) {
    if (!message.is_object()) return {};
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<int64_t> integerMember(const json& message, const char* key) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find(key);
    if (it == message.end()) return std::nullopt;
    if (it->is_number_unsigned()) return int64_t(it->get<uint64_t>());  // low 64 bits
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

std::optional<uint64_t> unsignedMember(const json& message, const char* key) {
    if (!message.is_object()) return std::nullopt;
    auto it = message.find(key);
    if (it == message.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
    return std::nullopt;
}

bool booleanMember(const json& message, const char* key) {
    if (!message.is_object()) return false;
    auto it = message.find(key);
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

// ---- the snapshot ------------------------------------------------------------------
// The latest state message written to each slot: without it the first state after a
// handover would queue behind an older one still waiting, instead of replacing it.

namespace {

std::unique_ptr<LatestRecord[]> stagedLatest;

template <class IO>
void visitLatest(IO& io, LatestRecord* records) {
    for (int i = 0; i < MAX_SLOTS * LATEST_KINDS; ++i) {
        io(records[i].serial);
        io.text(records[i].text, OUTPUT_QUEUE_LIMIT);
    }
}

}  // namespace

void saveLatestSent(SnapshotWriter& io) { visitLatest(io, &latestSent[0][0]); }

void stageLatestSent(SnapshotReader& io) {
    stagedLatest = std::make_unique<LatestRecord[]>(MAX_SLOTS * LATEST_KINDS);
    visitLatest(io, stagedLatest.get());
}

void commitLatestSent() {
    if (!stagedLatest) return;
    LatestRecord* live = &latestSent[0][0];
    for (int i = 0; i < MAX_SLOTS * LATEST_KINDS; ++i) live[i] = std::move(stagedLatest[i]);
    stagedLatest.reset();
}

void discardLatestSent() { stagedLatest.reset(); }
