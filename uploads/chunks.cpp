// Receiving an upload's bytes: strict base64 chunks written file after file.
#include <cstring>

#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/upload.h"

namespace {

// Longest text that can still decode to MAX_CHUNK_BYTES; anything longer fails
// anyway, so it is refused before any work is done on it.
constexpr size_t MAX_CHUNK_TEXT = (MAX_CHUNK_BYTES + 2) / 3 * 4;

// Value of each base64 character, -1 for everything else ("=" included).
struct SextetTable {
    int8_t value[256];
    constexpr SextetTable() : value() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = 0; c < 26; ++c) {
            value['A' + c] = int8_t(c);
            value['a' + c] = int8_t(26 + c);
        }
        for (int c = 0; c < 10; ++c) value['0' + c] = int8_t(52 + c);
        value[int('+')] = 62;
        value[int('/')] = 63;
    }
};
constexpr SextetTable SEXTETS;

void refuseChunk(int index, const char* msg, const char* code, const char* reason) {
    sendError(index, msg, code);
    abandonUpload(index, reason);
}

}  // namespace

std::optional<std::string> decodeChunkData(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // Sized once at three bytes per group; the pads of the last group trim it.
    std::string bytes(text.size() / 4 * 3, '\0');
    size_t out = 0;
    for (size_t group = 0; group < text.size(); group += 4) {
        bool last = group + 4 == text.size();
        uint32_t bits = 0;
        int pads = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[group + k];
            int value = SEXTETS.value[static_cast<unsigned char>(c)];
            if (value < 0) {
                if (c != '=' || !last || k < 2) return std::nullopt;
                ++pads;
                value = 0;
            } else if (pads > 0) {
                return std::nullopt;  // a character after a pad
            }
            bits = bits << 6 | uint32_t(value);
        }
        bytes[out++] = char(bits >> 16);
        if (pads < 2) bytes[out++] = char(bits >> 8 & 0xFF);
        if (pads == 0) bytes[out++] = char(bits & 0xFF);
    }
    bytes.resize(out);
    return bytes;
}

void acceptChunk(int slot, const json& message) { acceptChunkAt(slot, message, monotonicMs()); }

void acceptChunkAt(int index, const json& message, uint64_t now) {
    ClientSlot& slot = slots[index];
    if (!slot.upload) {
        sendError(index, "no upload in progress");
        return;
    }
    ActiveUpload& upload = *slot.upload;
    std::optional<std::string> data;
    auto member = message.find("d");
    if (member != message.end() && member->is_string()) {
        const std::string& text = member->get_ref<const std::string&>();
        if (text.size() <= MAX_CHUNK_TEXT) data = decodeChunkData(text);
    }
    if (!data || data->empty() || data->size() > MAX_CHUNK_BYTES) {
        refuseChunk(index, "bad log chunk", nullptr, "bad chunk");
        return;
    }
    if (upload.currentFile >= upload.fileCount) {
        refuseChunk(index, "more data than declared", nullptr, "extra data");
        return;
    }
    UploadFile& file = upload.files[upload.currentFile];
    uint32_t n = uint32_t(data->size());
    if (file.declaredSize - file.bytesWritten < n) {
        refuseChunk(index, "a chunk runs past the end of its file", nullptr, "chunk past the end of its file");
        return;
    }
    if (fwrite(data->data(), 1, n, upload.openFile) != n) {
        refuseChunk(index, "the server cannot store logs right now", "full", "write failed");
        return;
    }
    file.bytesWritten += n;
    upload.bytesReceived += n;
    upload.lastActivityMs = now;
    if (file.bytesWritten < file.declaredSize) return;

    // The file is final only once its close succeeds: "logsaved" must never stand
    // for bytes still sitting in a stream buffer that the disk refused.
    FILE* done = upload.openFile;
    upload.openFile = nullptr;
    if (!closeChecked(done)) {
        refuseChunk(index, "the server cannot store logs right now", "full", "write failed");
        return;
    }
    ++upload.currentFile;
    if (upload.currentFile < upload.fileCount && !openCurrentFile(upload)) {
        refuseChunk(index, "the server cannot store logs right now", "full", "open failed");
    }
}
