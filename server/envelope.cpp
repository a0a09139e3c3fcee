#include "server/envelope.h"

#include <sys/socket.h>

#include <cerrno>

#include "server/config.h"
#include "server/console.h"
#include "server/limits.h"
#include "server/slots.h"

std::string serialize(const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendMessage(int index, const json& message) {
    if (slots[index].sendFailed) return;  // finished; the loop drops it
    int fd = slots[index].fd;
    std::string text = serialize(message);
    text.push_back('\n');
    // A blocking send returns short only when its time-out ran out (or a stop signal
    // came): retrying would cost the whole server another time-out, and what the peer
    // got is a cut line that would corrupt every later one. Either way it is finished.
    ssize_t n;
    do {
        n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR && !stopRequested);
    if (n != ssize_t(text.size())) slots[index].sendFailed = true;
}

void sendToSocket(int fd, const json& message) {
    std::string text = serialize(message);
    text.push_back('\n');
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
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
