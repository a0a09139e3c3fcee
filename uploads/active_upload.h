// The record of one log upload in progress, owned by its slot, the per-address
// history of accepted uploads, and the limits that protect the server.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

constexpr int32_t MAX_UPLOAD_FILES = 4;
constexpr uint32_t MAX_UPLOAD_FILE_SIZE = 16777216;     // 16 MB
constexpr uint64_t MAX_UPLOAD_TOTAL_SIZE = 33554432;    // 32 MB over all files
constexpr size_t MAX_UPLOADS_PER_WINDOW = 12;           // accepted per address per window
constexpr uint64_t UPLOAD_WINDOW_MS = 3600000;          // one hour
// Saved, or in progress, per address per window: a player sends a few a day, and 250
// addresses together fill the folder places no faster than the server-wide pace below.
constexpr size_t MAX_SAVED_PER_WINDOW = 3;
// The folder places of the whole server are taken from a bucket of PLACES_BURST,
// refilled by one every PLACE_REFILL_MS (100 an hour): from empty, the 3000 places
// take (3000 - 120) / 100 = 28.8 hours to fill, however many addresses send.
constexpr uint64_t PLACES_BURST = 120;
constexpr uint64_t PLACE_REFILL_MS = 36000;
constexpr int32_t MAX_STORED_UPLOADS = 3000;            // saved and in progress; refused from here on
constexpr size_t MAX_DESCRIPTION_BYTES = 1500;
constexpr size_t MAX_INFO_BYTES = 300;
constexpr size_t SAFE_FILE_PART = 60;
constexpr size_t SAFE_PLAYER_PART = 24;
constexpr size_t SAFE_ADDRESS_PART = 40;
constexpr int FOLDER_SUFFIX_LAST = 99;                  // "_2" to "_99" are tried
constexpr size_t MAX_CHUNK_BYTES = 2600;                // decoded bytes of one chunk
constexpr uint64_t UPLOAD_STALL_MS = 60000;             // idle longer than this drops the peer
// An upload holds room in the store only for what has arrived and this much more:
// declared sizes that never come cannot keep the room from anyone else.
constexpr uint64_t UPLOAD_ADVANCE_BYTES = 1048576;      // 1 MiB ahead of the bytes received
// The advances of one address's uploads together hold at most 1/8 of the quota, and
// those of every upload together at most 1/4: the rest is for bytes that came.
constexpr uint64_t ADDRESS_ADVANCE_SHARE = 8;
constexpr uint64_t TOTAL_ADVANCE_SHARE = 4;
// An upload with more than this still to come must receive at least this much in
// every RATE_WINDOW_MS, else it is dropped as stalled (about 1.1 KB/s).
constexpr uint64_t MIN_WINDOW_BYTES = 65536;
constexpr uint64_t RATE_WINDOW_MS = 60000;
// And over its whole size: by PACE_GRACE_MS after "logbegin" plus one second per
// PACE_BYTES_PER_S, every byte must have come. A 32 MB upload has 8,252 s (2 h 17 min
// 32 s) for its bytes, then 60 s for "logend": no upload lives longer than 2 h 19 min.
constexpr uint64_t PACE_BYTES_PER_S = 4096;
constexpr uint64_t PACE_GRACE_MS = 60000;
constexpr size_t UPLOAD_BUFFER_BYTES = 65536;          // each file is written through it
constexpr size_t MAX_HISTORY_ADDRESSES = 512;          // the oldest address gives way

struct UploadFile {
    std::string storedName;     // "f<index>_<safe name>" inside the upload folder
    uint32_t declaredSize = 0;  // exact size announced in "logbegin"
    uint32_t bytesWritten = 0;  // bytes of this file written so far
    std::string tempName = {};  // hidden name no one can guess, until the upload is saved
};

struct ActiveUpload {
    // The two paths name the folders for people; the files are reached through the
    // store's descriptor and the names alone.
    std::string folderPath;               // log folder + "/" + folderName, made only when complete
    std::string workingPath;              // hidden folder the upload is written in until then
    std::string folderName;               // also the id in "logsaved"
    std::string playerName;               // the slot's name when the upload began
    std::string address;                  // the slot's address text
    std::string description;              // "desc", first 1500 bytes
    std::string info;                     // "info", first 300 bytes
    UploadFile files[MAX_UPLOAD_FILES];   // announced files in upload order
    int32_t fileCount = 0;                // announced files, 1 to 4
    int32_t currentFile = 0;              // file being received; fileCount once all are in
    int openFile = -1;                    // descriptor of files[currentFile] while receiving
    std::unique_ptr<char[]> buffer;       // UPLOAD_BUFFER_BYTES for the open file's bytes
    size_t buffered = 0;                  // bytes of buffer not written yet
    uint32_t bytesReceived = 0;           // decoded bytes taken over all files
    uint64_t lastActivityMs = 0;          // "logbegin" or the last accepted chunk
    uint64_t beganMs = 0;                 // "logbegin", for the pace over the whole size
    uint64_t storeBytes = 0;              // what it will hold in the store: files and info.txt
    uint64_t reservedBytes = 0;           // room held: bytesReceived and the advance, <= storeBytes
    uint64_t windowStartMs = 0;           // start of the current rate window
    uint32_t windowStartBytes = 0;        // bytesReceived then
    uint32_t writebackAt = 0;             // bytesReceived at the last write-back asked for
};

struct UploadHistoryEntry {
    std::string address;               // peer address text, compared byte for byte
    std::vector<uint64_t> startTimes;  // accepted "logbegin"s, oldest first
    std::vector<uint64_t> savedTimes;  // saved uploads (their last chunk), oldest first
};

// The server-wide bucket of folder places, as the time at which it would be full
// again: each place taken moves it on by PLACE_REFILL_MS.
struct PlaceBucket {
    uint64_t fullAtMs = 0;
};

struct UploadsState {
    // One small entry per address with an upload within the last window, at most
    // MAX_HISTORY_ADDRESSES; the others are dropped at the next "logbegin".
    std::vector<UploadHistoryEntry> history;
    PlaceBucket placeBucket;
};
extern UploadsState uploadState;
