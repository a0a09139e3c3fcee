// The wire envelope's writers, queued and never waiting, and its typed readers.
#include "server/envelope.h"

#include <sys/socket.h>

#include "server/config.h"
#include "server/console.h"
#include "server/limits.h"
#include "server/slots.h"

std::string serialize(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendMessage(int index, const json& message) {
    ClientSlot& slot = slots[index];
    if (!slot.inUse || slot.sendFailed) return;  // finished; the loop drops it
    // A linked pipe end carries its partner's bytes and nothing else.
    if (slot.kind == KIND_PIPE_LINKED) return;
    std::string text = serialize(message);
    text.push_back('\n');
    // Whole messages only: one that does not fit the queue is not begun, and then
    // nothing after it is written either, so the peer never sees a cut line.
    switch (writeOrQueue(slot, text.data(), text.size(), OUTPUT_QUEUE_LIMIT, 0, monotonicMs())) {
    case QUEUE_DONE:
    case QUEUE_WAITING:
        break;
    case QUEUE_OVER_LIMIT:
        slot.notReading = true;
        slot.sendFailed = true;
        break;
    case QUEUE_BROKEN:
        slot.sendFailed = true;
        break;
    }
}

void flushOutput(int index) {
    ClientSlot& slot = slots[index];
    if (!slot.inUse || slot.sendFailed) return;
    if (flushQueue(slot, monotonicMs()) == QUEUE_BROKEN) slot.sendFailed = true;
}

void sendToSocket(int fd, const json& message) {
    std::string text = serialize(message);
    text.push_back('\n');
    send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void sendError(int index, const char* msg, const char* code) {
    json error = {{"t", "error"}, {"msg", msg}};
    if (code) error["code"] = code;
    sendMessage(index, error);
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
