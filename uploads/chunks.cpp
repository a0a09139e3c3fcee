// Receiving an upload's bytes: strict base64 chunks written file after file.
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "server/console.h"
#include "server/envelope.h"
#include "server/line_scan.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"
#include "uploads/upload.h"
#include "uploads/upload_peers.h"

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

// The same values already shifted to their place in a group's 24 bits, one table per
// place; anything else sets bit 31, so one test of the four ORed together finds it.
constexpr uint32_t NOT_BASE64 = 0x80000000u;
struct PlacedTable {
    uint32_t bits[4][256];
    constexpr PlacedTable() : bits() {
        for (int place = 0; place < 4; ++place)
            for (int c = 0; c < 256; ++c) {
                int value = SEXTETS.value[c];
                bits[place][c] = value < 0 ? NOT_BASE64 : uint32_t(value) << (18 - 6 * place);
            }
    }
};
constexpr PlacedTable PLACED;

void refuseChunk(int index, const char* msg, const char* code, UploadAbandon reason) {
    sendError(index, msg, code);
    abandonUpload(index, reason);
}

}  // namespace

size_t decodeChunkInto(std::string_view text, char* out, size_t capacity) {
    if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > capacity + 2) return CHUNK_INVALID;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t groups = text.size() / 4;
    size_t length = 0;
    // Every group but the last holds four alphabet characters. Each is stored as four
    // bytes, the fourth overwritten by the next group, so the last group must have room
    // for at least its first byte; a text whose bytes do not fit fails anyway.
    if ((groups - 1) * 3 + 1 > capacity) return CHUNK_INVALID;
    for (size_t g = 0; g + 1 < groups; ++g, in += 4) {
        uint32_t bits = PLACED.bits[0][in[0]] | PLACED.bits[1][in[1]] | PLACED.bits[2][in[2]] | PLACED.bits[3][in[3]];
        if (bits & NOT_BASE64) return CHUNK_INVALID;
        uint32_t word = bits << 8;  // the three bytes first in memory, whatever the byte order
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        word = __builtin_bswap32(word);
#endif
        memcpy(out + length, &word, 4);
        length += 3;
    }
    // The last group may end in one or two pads; nothing but a pad may follow one.
    uint32_t bits = 0;
    int pads = 0;
    for (size_t k = 0; k < 4; ++k) {
        int value = SEXTETS.value[in[k]];
        if (value < 0) {
            if (in[k] != '=' || k < 2) return CHUNK_INVALID;
            ++pads;
            value = 0;
        } else if (pads > 0) {
            return CHUNK_INVALID;
        }
        bits = bits << 6 | uint32_t(value);
    }
    size_t tail = size_t(3 - pads);
    if (length + tail > capacity) return CHUNK_INVALID;
    out[length++] = char(bits >> 16);
    if (pads < 2) out[length++] = char(bits >> 8 & 0xFF);
    if (pads == 0) out[length++] = char(bits & 0xFF);
    return length;
}

std::optional<std::string> decodeChunkData(std::string_view text) {
    std::string bytes(text.size() / 4 * 3, '\0');
    size_t length = decodeChunkInto(text, bytes.data(), bytes.size());
    if (length == CHUNK_INVALID) return std::nullopt;
    bytes.resize(length);
    return bytes;
}

void acceptChunkAt(int index, const json& message, uint64_t now) {
    auto member = message.find("d");
    if (member == message.end() || !member->is_string()) {
        acceptChunkText(index, nullptr, 0, now);
        return;
    }
    const std::string& text = member->get_ref<const std::string&>();
    acceptChunkText(index, text.data(), text.size(), now);
}

void acceptChunkLine(int index, const MemberText& data, uint64_t now) {
    if (!data.escaped) {
        acceptChunkText(index, data.at, data.length, now);
        return;
    }
    // Escapes in base64 are legal JSON, only unusual; one past the longest text that
    // may decode is enough to know that it is too long.
    static char text[MAX_CHUNK_TEXT + 1];
    size_t length = memberValue(data, text, sizeof text);
    acceptChunkText(index, text, length > sizeof text ? sizeof text : length, now);
}

void acceptChunkText(int index, const char* text, size_t length, uint64_t now) {
    if (!peerUploads[index]) {
        sendError(index, NO_UPLOAD_TEXT);
        return;
    }
    ActiveUpload& upload = *peerUploads[index];
    // Decoded from the line straight into the file's buffer, or into this one when no
    // file is open: a chunk allocates nothing, and is copied nowhere.
    static char spare[MAX_CHUNK_BYTES];
    char* data = spare;
    if (upload.openFile >= 0 && upload.buffer) {
        if (UPLOAD_BUFFER_BYTES - upload.buffered < MAX_CHUNK_BYTES) {
            if (!flushUploadBuffer(upload)) {
                refuseChunk(index, STORE_UNAVAILABLE_TEXT, "full", ABANDON_WRITE_FAILED);
                return;
            }
            if (upload.bytesReceived - upload.writebackAt >= WRITEBACK_BYTES) {
                upload.writebackAt = upload.bytesReceived;
                startWriteback(index, upload.openFile);
            }
        }
        data = upload.buffer.get() + upload.buffered;
    }
    size_t n = CHUNK_INVALID;
    if (text && length <= MAX_CHUNK_TEXT) n = decodeChunkInto(std::string_view(text, length), data, MAX_CHUNK_BYTES);
    if (n == CHUNK_INVALID || n == 0) {
        refuseChunk(index, "bad log chunk", nullptr, ABANDON_BAD_CHUNK);
        return;
    }
    if (upload.currentFile >= upload.fileCount) {
        refuseChunk(index, "more data than declared", nullptr, ABANDON_EXTRA_DATA);
        return;
    }
    UploadFile& file = upload.files[upload.currentFile];
    if (file.declaredSize - file.bytesWritten < n) {
        refuseChunk(index, "a chunk runs past the end of its file", nullptr, ABANDON_PAST_END);
        return;
    }
    // The room for these bytes, and for info.txt with the last of them, is taken
    // before they are kept: the store never passes its quota.
    const bool last = upload.currentFile + 1 == upload.fileCount && file.bytesWritten + n == file.declaredSize;
    uint64_t needed = last ? upload.storeBytes : upload.bytesReceived + n;
    if (needed > upload.reservedBytes && !extendReserve(upload, needed)) {
        refuseChunk(index, STORE_UNAVAILABLE_TEXT, "full", ABANDON_STORE_FULL);
        rereadAfterRefusal(now);
        return;
    }
    upload.buffered += n;
    file.bytesWritten += n;
    upload.bytesReceived += n;
    upload.lastActivityMs = now;
    if (file.bytesWritten < file.declaredSize) return;

    // The file is final only once its bytes are written and its close succeeds;
    // they reach the disk when the upload is saved, off the loop.
    bool written = flushUploadBuffer(upload);
    if (close(upload.openFile) != 0) written = false;
    upload.openFile = -1;
    if (!written) {
        refuseChunk(index, STORE_UNAVAILABLE_TEXT, "full", ABANDON_WRITE_FAILED);
        return;
    }
    ++upload.currentFile;
    if (upload.currentFile == upload.fileCount) {
        upload.buffer.reset();  // its 64 KiB go back while the upload waits for logend
    } else if (!openCurrentFile(upload)) {
        refuseChunk(index, STORE_UNAVAILABLE_TEXT, "full", ABANDON_OPEN_FAILED);
    }
}
