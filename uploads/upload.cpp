// Starting an upload within the server's limits, naming its folder, and throwing
// away everything an unfinished upload wrote.
#include "uploads/upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/finish.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"
#include "uploads/upload_metrics.h"
#include "uploads/upload_peers.h"

UploadsState uploadState;
UploadPointer peerUploads[MAX_SLOTS];

// Owning the stream here means a record dropped on any path never leaks a descriptor.
void UploadDeleter::operator()(ActiveUpload* upload) const {
    if (upload && upload->openFile >= 0) close(upload->openFile);
    delete upload;
}

namespace {

const char* const ADDRESS_UPLOAD_LIMIT_TEXT = "too many uploads from this address -- try again later";

// Anything at all under the name takes it, a dangling link included: mkdir would
// fail there, and a rename must never land on it.
bool nameTaken(int dirFd, const std::string& name) {
    struct stat info;
    return fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
           fstatat(dirFd, workingFolderName(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void dropExpired(std::vector<uint64_t>& times, uint64_t now) {
    std::erase_if(times, [now](uint64_t start) { return now > start && now - start > UPLOAD_WINDOW_MS; });
}

bool safeByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

// Whether the store has room for `adding` more bytes in one more folder. When it
// looks full and may be read again, the request waits for that re-read (false,
// nothing sent); when it is full, the peer is told (false).
bool roomOrWait(int index, const json& message, uint64_t adding, uint64_t now) {
    switch (storeRoomFor(adding, now)) {
    case ROOM_YES:
        return true;
    case ROOM_REREADING:
        waitForReread(index, message, now);
        return false;
    case ROOM_NONE:
        break;
    }
    sendError(index, "the server's log storage is full", "full");
    return false;
}

std::string cutBytes(const std::string& text, size_t limit) {
    return text.size() <= limit ? text : text.substr(0, limit);
}

}  // namespace

std::string safeNamePart(std::string_view text, size_t maxLength) {
    std::string part;
    for (unsigned char c : text) {
        if (part.size() >= maxLength) break;
        part.push_back(safeByte(c) ? char(c) : '_');
    }
    // A leading dot would hide the file, and ".." would climb out of the folder.
    size_t dots = part.find_first_not_of('.');
    part.erase(0, dots == std::string::npos ? part.size() : dots);
    if (part.empty()) part.push_back('x');
    return part;
}

bool uploadRateAllows(UploadHistoryEntry& entry, uint64_t now) {
    dropExpired(entry.startTimes, now);
    return entry.startTimes.size() < MAX_UPLOADS_PER_WINDOW;
}

bool addressPaceAllows(UploadHistoryEntry& entry, int inProgress, uint64_t now) {
    dropExpired(entry.savedTimes, now);
    return entry.savedTimes.size() + size_t(std::max(inProgress, 0)) < MAX_SAVED_PER_WINDOW;
}

bool placeAvailable(const PlaceBucket& bucket, uint64_t now) {
    return std::max(bucket.fullAtMs, now) - now + PLACE_REFILL_MS <= PLACES_BURST * PLACE_REFILL_MS;
}

void takePlace(PlaceBucket& bucket, uint64_t now) { bucket.fullAtMs = std::max(bucket.fullAtMs, now) + PLACE_REFILL_MS; }

void givePlaceBack(PlaceBucket& bucket) {
    bucket.fullAtMs = bucket.fullAtMs > PLACE_REFILL_MS ? bucket.fullAtMs - PLACE_REFILL_MS : 0;
}

uint64_t paceOwed(uint64_t declared, uint64_t beganMs, uint64_t now) {
    if (now <= beganMs || now - beganMs <= PACE_GRACE_MS) return 0;
    uint64_t lateMs = now - beganMs - PACE_GRACE_MS;
    if (lateMs >= declared * 1000 / PACE_BYTES_PER_S + 1000) return declared;  // and no overflow below
    return std::min(declared, lateMs * PACE_BYTES_PER_S / 1000);
}

void pruneUploadHistory(uint64_t now) {
    // A pass over every address on each "logbegin": the lookup that follows is one
    // anyway, and it keeps the history at the addresses of the last hour.
    std::erase_if(uploadState.history, [now](UploadHistoryEntry& entry) {
        dropExpired(entry.startTimes, now);
        dropExpired(entry.savedTimes, now);
        return entry.startTimes.empty() && entry.savedTimes.empty();
    });
    if (uploadState.history.capacity() > 2 * uploadState.history.size() + 16) uploadState.history.shrink_to_fit();
}

UploadHistoryEntry& uploadHistoryOf(const char* address) {
    for (UploadHistoryEntry& entry : uploadState.history) {
        if (entry.address == address) return entry;
    }
    if (uploadState.history.size() >= MAX_HISTORY_ADDRESSES) {
        // The address whose latest upload is oldest (an empty entry first) forgets its
        // history: at most 12 uploads an hour come back to it.
        auto latest = [](const UploadHistoryEntry& entry) {
            uint64_t started = entry.startTimes.empty() ? 0 : entry.startTimes.back();
            return std::max(started, entry.savedTimes.empty() ? 0 : entry.savedTimes.back());
        };
        auto oldest = std::min_element(uploadState.history.begin(), uploadState.history.end(),
                                       [&](const auto& a, const auto& b) { return latest(a) < latest(b); });
        uploadState.history.erase(oldest);
    }
    uploadState.history.push_back(UploadHistoryEntry{address, {}, {}});
    return uploadState.history.back();
}

uint64_t declaredBytes(const ActiveUpload& upload) {
    uint64_t total = 0;
    for (int32_t i = 0; i < upload.fileCount; ++i) total += upload.files[i].declaredSize;
    return total;
}

bool uploadStalled(const ActiveUpload& upload, uint64_t now) {
    if (now > upload.lastActivityMs && now - upload.lastActivityMs > UPLOAD_STALL_MS) return true;
    // A pace over the whole size bounds the upload's life; small or nearly done ones too.
    if (upload.bytesReceived < paceOwed(declaredBytes(upload), upload.beganMs, now)) return true;
    if (now < upload.windowStartMs || now - upload.windowStartMs < RATE_WINDOW_MS) return false;
    // Little left to come holds little room: only the upload still owing more than a
    // window's worth must keep the per-window pace.
    uint64_t left = declaredBytes(upload) - upload.windowStartBytes;
    return left > MIN_WINDOW_BYTES && upload.bytesReceived - upload.windowStartBytes < MIN_WINDOW_BYTES;
}

void nextRateWindow(ActiveUpload& upload, uint64_t now) {
    if (now < upload.windowStartMs || now - upload.windowStartMs < RATE_WINDOW_MS) return;
    upload.windowStartMs = now;
    upload.windowStartBytes = upload.bytesReceived;
}

std::string chooseFolderNameAt(int dirFd, const std::string& base) {
    if (!nameTaken(dirFd, base)) return base;
    for (int number = 2; number < FOLDER_SUFFIX_LAST; ++number) {
        std::string candidate = base + "_" + std::to_string(number);
        if (!nameTaken(dirFd, candidate)) return candidate;
    }
    return base + "_" + std::to_string(FOLDER_SUFFIX_LAST);
}

std::string chooseFolderName(const std::string& logFolder, const std::string& base) {
    int dirFd = open(logFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string name = chooseFolderNameAt(dirFd, base);
    if (dirFd >= 0) close(dirFd);
    return name;
}

bool openCurrentFile(ActiveUpload& upload) {
    // Made exclusively, never through a link, under a name no one can guess: only
    // the server's own bytes can ever end up under the stored name.
    // Its folder is found from the store's own descriptor, never through a link.
    UploadFile& file = upload.files[upload.currentFile];
    file.tempName = temporaryName(file.storedName);
    int working = openat(storeFolder(), workingFolderName(upload.folderName).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    upload.openFile = -1;
    if (working >= 0) {
        upload.openFile = openat(working, file.tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        close(working);
    }
    upload.buffered = 0;
    if (upload.openFile >= 0 && !upload.buffer) upload.buffer.reset(new (std::nothrow) char[UPLOAD_BUFFER_BYTES]);
    if (upload.openFile >= 0 && !upload.buffer) {
        close(upload.openFile);
        upload.openFile = -1;
    }
    return upload.openFile >= 0;
}

bool flushUploadBuffer(ActiveUpload& upload) {
    bool ok = writeAll(upload.openFile, upload.buffer.get(), upload.buffered);
    upload.buffered = 0;
    return ok;
}

// Deletes the files of an unfinished upload and its working folder.
static void removeUploadFiles(const ActiveUpload& upload) {
    removeFolderAt(storeFolder(), workingFolderName(upload.folderName));
}

void removePlainFilesAt(int dirFd) {
    int listing = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // an offset of its own
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) close(listing);
        return;
    }
    // Names first, deletions after: the listing is not disturbed while it is read.
    std::vector<std::string> doomed;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        if (fstatat(dirFd, name.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) doomed.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : doomed) unlinkat(dirFd, name.c_str(), 0);
}

void removeFolderAt(int dirFd, const std::string& name) {
    int folder = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    removePlainFilesAt(folder);
    close(folder);
    unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

void beginUpload(int index, const json& message) { beginUploadAt(index, message, monotonicMs()); }

// Reads the "files" list into `upload`: 1 to 4 files of a size each, 32 MB in all.
// False when it was refused (the peer told why).
static bool readFileList(int index, const json& message, ActiveUpload& upload, uint64_t& total) {
    auto list = message.find("files");
    if (list == message.end() || !list->is_array() || list->empty() ||
        list->size() > size_t(MAX_UPLOAD_FILES)) {
        sendError(index, "an upload carries 1 to 4 files");
        return false;
    }
    for (const json& entry : *list) {
        if (!entry.is_object()) {
            sendError(index, "bad file list");
            return false;
        }
        std::optional<int64_t> size = integerMember(entry, "size");
        std::string name = stringMember(entry, "name");
        if (!size || name.empty()) {
            sendError(index, "bad file entry");
            return false;
        }
        if (*size < 1 || *size > int64_t(MAX_UPLOAD_FILE_SIZE)) {
            sendError(index, "a file is empty or over 16 MB", "size");
            return false;
        }
        total += uint64_t(*size);
        UploadFile& file = upload.files[upload.fileCount];
        char prefix[16];
        snprintf(prefix, sizeof prefix, "f%d_", int(upload.fileCount));
        file.storedName = prefix;
        file.storedName += safeNamePart(name, SAFE_FILE_PART);
        file.declaredSize = uint32_t(*size);
        file.bytesWritten = 0;
        ++upload.fileCount;
    }
    if (total > MAX_UPLOAD_TOTAL_SIZE) {
        sendError(index, "the upload is over 32 MB", "size");
        return false;
    }
    return true;
}

// The upload's own text and its share of the store in advance. False when the
// store's share or room was refused (the peer told, or waiting for room).
static bool reserveStore(int index, const json& message, ActiveUpload& upload, uint64_t total, uint64_t now) {
    const ClientSlot& slot = slots[index];
    upload.playerName = slot.name;
    upload.address = slot.address;
    upload.description = cutBytes(stringMember(message, "desc"), MAX_DESCRIPTION_BYTES);
    upload.info = cutBytes(stringMember(message, "info"), MAX_INFO_BYTES);
    // info.txt has a fixed-width time line, so its length is known already.
    upload.storeBytes = total + describeUpload(upload, localNow()).size();
    if (addressAdvanceHeld(upload)) {
        // The address's uploads already hold its share of the store in advance.
        sendError(index, ADDRESS_UPLOAD_LIMIT_TEXT, "limit");
        return false;
    }
    // The whole upload must fit beside what is stored and what the others received:
    // refused now, not half-way. Its advance is whatever is left to hold.
    if (!roomOrWait(index, message, upload.storeBytes, now)) return false;
    upload.reservedBytes = firstAdvance(upload);
    return true;
}

// The upload's working folder, named by the time, the player and the address, and its
// first file open. False when the store could not take it (the peer told why).
static bool openUploadFolder(int index, ActiveUpload& upload) {
    const ClientSlot& slot = slots[index];
    LocalTime t = localNow();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04u%02u%02u-%02u%02u%02u", unsigned(t.year), unsigned(t.month),
             unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    std::string base = std::string(stamp) + "_" + safeNamePart(slot.name, SAFE_PLAYER_PART) + "_" +
                       safeNamePart(slot.address, SAFE_ADDRESS_PART);

    const int store = storeFolder();
    if (store < 0) {
        noteStoreError(logFolderError());
        sendError(index, STORE_UNAVAILABLE_TEXT, "full");
        return false;
    }
    upload.folderName = chooseFolderNameAt(store, base);
    upload.folderPath = config.logFolder + "/" + upload.folderName;
    upload.workingPath = config.logFolder + "/" + workingFolderName(upload.folderName);
    // The last suffix is taken untested; taken, it fails here as its mkdir once did,
    // not at "logend" after every byte has come.
    struct stat taken;
    if (fstatat(store, upload.folderName.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        sendError(index, STORE_UNAVAILABLE_TEXT, "full");
        return false;
    }
    if (mkdirat(store, workingFolderName(upload.folderName).c_str(), 0750) != 0) {
        noteStoreError(errno == EEXIST ? 0 : errno);
        sendError(index, STORE_UNAVAILABLE_TEXT, "full");
        return false;
    }
    noteStoreError(0);
    upload.currentFile = 0;
    if (!openCurrentFile(upload)) {
        removeUploadFiles(upload);
        sendError(index, STORE_UNAVAILABLE_TEXT, "full");
        return false;
    }
    return true;
}

void beginUploadAt(int index, const json& message, uint64_t now) {
    ClientSlot& slot = slots[index];
    if (peerUploads[index] || uploadBusy(index)) {
        sendError(index, "an upload is already in progress");  // or still being saved
        return;
    }
    // The limits come before the request is even looked at, so a peer at its limit
    // learns that whatever it sends. Uploads in progress hold their folder and the
    // room of what they received plus an advance, so that together they cannot pass
    // either limit.
    pruneUploadHistory(now);
    UploadHistoryEntry& history = uploadHistoryOf(slot.address);
    if (!uploadRateAllows(history, now) || !addressPaceAllows(history, uploadsOfAddress(slot.address), now)) {
        sendError(index, ADDRESS_UPLOAD_LIMIT_TEXT, "limit");
        return;
    }
    if (!placeAvailable(uploadState.placeBucket, now)) {
        sendError(index, "too many uploads to this server -- try again later", "limit");
        return;
    }
    if (!roomOrWait(index, message, 1, now)) return;
    UploadPointer upload(new ActiveUpload);
    uint64_t total = 0;
    if (!readFileList(index, message, *upload, total)) return;
    if (!reserveStore(index, message, *upload, total, now)) return;
    if (!openUploadFolder(index, *upload)) return;

    upload->lastActivityMs = now;
    upload->beganMs = now;
    upload->windowStartMs = now;
    history.startTimes.push_back(now);
    takePlace(uploadState.placeBucket, now);
    logLine("upload from '%s' (%s): %d file(s), %llu bytes -> %s", slot.name, slot.address,
            upload->fileCount, static_cast<unsigned long long>(total), upload->folderName.c_str());
    peerUploads[index] = std::move(upload);
    sendMessage(index, json{{"t", "logready"}});
}

void noteAbandoned(const ActiveUpload& upload, UploadAbandon reason) {
    countUploadAbandoned(reason);
    givePlaceBack(uploadState.placeBucket);  // nothing of it stays
    logLine("upload from '%s' (%s) abandoned: %s -- partial files deleted", upload.playerName.c_str(),
            upload.address.c_str(), ABANDON_NAMES[reason].reason);
}

void abandonUpload(int index, UploadAbandon reason) {
    if (!peerUploads[index]) return;
    ActiveUpload& upload = *peerUploads[index];
    if (upload.openFile >= 0) {
        close(upload.openFile);  // its bytes are deleted next, so errors do not matter
        upload.openFile = -1;
    }
    noteAbandoned(upload, reason);
    removeUploadFiles(upload);  // its folder stays only if someone put a folder inside
    peerUploads[index].reset();
}

void checkStalledUploads(uint64_t now) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        ClientSlot& slot = slots[i];
        if (!slot.inUse || !peerUploads[i]) continue;
        if (!uploadStalled(*peerUploads[i], now)) {
            nextRateWindow(*peerUploads[i], now);
            continue;
        }
        ++uploadMetrics.stalledUploadDrops;
        sendError(i, "the upload stalled -- dropping it");
        disconnectSlot(i);  // abandons the upload as "the peer disconnected"
    }
}
