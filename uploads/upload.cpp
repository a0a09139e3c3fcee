// Starting an upload within the server's limits, naming its folder, and throwing
// away everything an unfinished upload wrote.
#include "uploads/upload.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/metrics.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"

std::vector<UploadHistoryEntry> uploadHistory;

// Owning the stream here means a record dropped on any path never leaks a descriptor.
void UploadDeleter::operator()(ActiveUpload* upload) const {
    if (upload && upload->openFile) fclose(upload->openFile);
    delete upload;
}

namespace {

using UploadPointer = std::unique_ptr<ActiveUpload, UploadDeleter>;

UploadHistoryEntry& historyOf(const char* address) {
    for (UploadHistoryEntry& entry : uploadHistory) {
        if (entry.address == address) return entry;
    }
    uploadHistory.push_back(UploadHistoryEntry{address, {}});
    return uploadHistory.back();
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Anything at all under the name takes it, a dangling link included: mkdir would
// fail there, and a rename must never land on it.
bool nameTaken(const std::string& logFolder, const std::string& name) {
    struct stat info;
    return lstat((logFolder + "/" + name).c_str(), &info) == 0 ||
           lstat((logFolder + "/" + workingFolderName(name)).c_str(), &info) == 0;
}

void dropExpired(std::vector<uint64_t>& times, uint64_t now) {
    std::erase_if(times, [now](uint64_t start) { return now > start && now - start > UPLOAD_WINDOW_MS; });
}

bool safeByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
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

void pruneUploadHistory(uint64_t now) {
    // A pass over every address on each "logbegin": the lookup that follows is one
    // anyway, and it keeps the history at the addresses of the last hour.
    std::erase_if(uploadHistory, [now](UploadHistoryEntry& entry) {
        dropExpired(entry.startTimes, now);
        return entry.startTimes.empty();
    });
}

bool uploadStalled(const ActiveUpload& upload, uint64_t now) {
    return now > upload.lastActivityMs && now - upload.lastActivityMs > UPLOAD_STALL_MS;
}

std::string chooseFolderName(const std::string& logFolder, const std::string& base) {
    if (!nameTaken(logFolder, base)) return base;
    for (int number = 2; number < FOLDER_SUFFIX_LAST; ++number) {
        std::string candidate = base + "_" + std::to_string(number);
        if (!nameTaken(logFolder, candidate)) return candidate;
    }
    return base + "_" + std::to_string(FOLDER_SUFFIX_LAST);
}

bool openCurrentFile(ActiveUpload& upload) {
    const UploadFile& file = upload.files[upload.currentFile];
    std::string path = upload.workingPath + "/" + file.storedName;
    upload.openFile = fopen(path.c_str(), "wb");
    return upload.openFile != nullptr;
}

// Deletes the files of an unfinished upload; the folder itself is left to rmdir.
static void removeUploadFiles(const ActiveUpload& upload) { removePlainFiles(upload.workingPath); }

void removePlainFiles(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    // Names first, deletions after: the listing is not disturbed while it is read.
    std::vector<std::string> doomed;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        if (!isDirectory(path)) doomed.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : doomed) unlink(path.c_str());
}

bool closeChecked(FILE* file) {
    // A buffered stream may hold the last bytes until now: a failed flush or close
    // means they never reached the file system, whatever fwrite said earlier. The
    // data is synced too, so that a folder published after a power loss holds its
    // bytes; a file that cannot be synced at all (EINVAL) is no failure.
    bool written = fflush(file) == 0 && !ferror(file);
    if (written && fdatasync(fileno(file)) != 0 && errno != EINVAL) written = false;
    if (fclose(file) != 0) written = false;
    return written;
}

void beginUpload(int slot, const json& message) { beginUploadAt(slot, message, monotonicMs()); }

void beginUploadAt(int index, const json& message, uint64_t now) {
    ClientSlot& slot = slots[index];
    if (slot.upload) {
        sendError(index, "an upload is already in progress");
        return;
    }
    // The limits come before the request is even looked at, so a peer at its limit
    // learns that whatever it sends. Uploads in progress hold their folder and their
    // declared bytes in reserve, so that together they cannot pass either limit.
    pruneUploadHistory(now);
    UploadHistoryEntry& history = historyOf(slot.address);
    if (!uploadRateAllows(history, now)) {
        sendError(index, "too many uploads from this address -- try again later", "limit");
        return;
    }
    if (!storeHasRoom(1, now)) {
        sendError(index, "the server's log storage is full", "full");
        return;
    }
    auto list = message.find("files");
    if (list == message.end() || !list->is_array() || list->empty() ||
        list->size() > size_t(MAX_UPLOAD_FILES)) {
        sendError(index, "an upload carries 1 to 4 files");
        return;
    }

    UploadPointer upload(new ActiveUpload);
    uint64_t total = 0;
    for (const json& entry : *list) {
        if (!entry.is_object()) {
            sendError(index, "bad file list");
            return;
        }
        std::optional<int64_t> size = integerMember(entry, "size");
        std::string name = stringMember(entry, "name");
        if (!size || name.empty()) {
            sendError(index, "bad file entry");
            return;
        }
        if (*size < 1 || *size > int64_t(MAX_UPLOAD_FILE_SIZE)) {
            sendError(index, "a file is empty or over 16 MB", "size");
            return;
        }
        total += uint64_t(*size);
        UploadFile& file = upload->files[upload->fileCount];
        char prefix[16];
        snprintf(prefix, sizeof prefix, "f%d_", int(upload->fileCount));
        file.storedName = prefix;
        file.storedName += safeNamePart(name, SAFE_FILE_PART);
        file.declaredSize = uint32_t(*size);
        file.bytesWritten = 0;
        ++upload->fileCount;
    }
    if (total > MAX_UPLOAD_TOTAL_SIZE) {
        sendError(index, "the upload is over 32 MB", "size");
        return;
    }

    upload->playerName = slot.name;
    upload->address = slot.address;
    upload->description = cutBytes(stringMember(message, "desc"), MAX_DESCRIPTION_BYTES);
    upload->info = cutBytes(stringMember(message, "info"), MAX_INFO_BYTES);
    // info.txt has a fixed-width time line, so its length is known already.
    upload->storeBytes = total + describeUpload(*upload, localNow()).size();
    if (!storeHasRoom(upload->storeBytes, now)) {
        sendError(index, "the server's log storage is full", "full");
        return;
    }

    LocalTime t = localNow();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04u%02u%02u-%02u%02u%02u", unsigned(t.year), unsigned(t.month),
             unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    std::string base = std::string(stamp) + "_" + safeNamePart(slot.name, SAFE_PLAYER_PART) + "_" +
                       safeNamePart(slot.address, SAFE_ADDRESS_PART);

    ensureLogFolder();
    upload->folderName = chooseFolderName(config.logFolder, base);
    upload->folderPath = config.logFolder + "/" + upload->folderName;
    upload->workingPath = config.logFolder + "/" + workingFolderName(upload->folderName);
    // The last suffix is taken untested; taken, it fails here as its mkdir once did,
    // not at "logend" after every byte has come.
    struct stat taken;
    if (lstat(upload->folderPath.c_str(), &taken) == 0 || mkdir(upload->workingPath.c_str(), 0750) != 0) {
        sendError(index, "the server cannot store logs right now", "full");
        return;
    }
    upload->currentFile = 0;
    if (!openCurrentFile(*upload)) {
        removeUploadFiles(*upload);
        rmdir(upload->workingPath.c_str());
        sendError(index, "the server cannot store logs right now", "full");
        return;
    }

    upload->lastActivityMs = now;
    history.startTimes.push_back(now);
    logLine("upload from '%s' (%s): %d file(s), %llu bytes -> %s", slot.name, slot.address,
            upload->fileCount, static_cast<unsigned long long>(total), upload->folderName.c_str());
    slot.upload = std::move(upload);
    sendMessage(index, json{{"t", "logready"}});
}

void abandonUpload(int index, const char* reason) {
    ClientSlot& slot = slots[index];
    if (!slot.upload) return;
    ActiveUpload& upload = *slot.upload;
    if (upload.openFile) {
        fclose(upload.openFile);  // its bytes are deleted next, so errors do not matter
        upload.openFile = nullptr;
    }
    countUploadAbandoned(reason);
    logLine("upload from '%s' (%s) abandoned: %s -- partial files deleted", upload.playerName.c_str(),
            upload.address.c_str(), reason);
    removeUploadFiles(upload);
    rmdir(upload.workingPath.c_str());  // stays only if someone put a folder inside
    slot.upload.reset();
}

void checkStalledUploads(uint64_t now) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        ClientSlot& slot = slots[i];
        if (!slot.inUse || !slot.upload || !uploadStalled(*slot.upload, now)) continue;
        ++metrics.peersDropped[DROP_STALLED_UPLOAD];
        sendError(i, "the upload stalled -- dropping it");
        disconnectSlot(i);  // abandons the upload as "the peer disconnected"
    }
}
